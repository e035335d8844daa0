// The program as it ships: installed with `cmake --install` into a prefix of
// its own, and unpacked from the Debian package CPack makes, it renders a
// still from another folder with nothing but the installed files.
#include <sys/stat.h>

#include "tests/tools/run.h"

namespace bwk::cli::test {
namespace {

class InstallTest : public ToolTest {
protected:
    // Renders a chart through the installed starter at `prefix`/bin, from a
    // folder of its own, and checks what an installed tree must hold.
    void rendersFromElsewhere(const std::string& prefix) {
        for (const char* file : {"bin/brasswick", "lib/brasswick/brasswick-main", "lib/brasswick/brasswick_effect.so",
                                 "share/man/man1/brasswick.1.gz", "share/bash-completion/completions/brasswick"})
            EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/" + file)) << file;
        const std::string work = path("elsewhere");
        std::filesystem::create_directories(work);
        const std::string program = prefix + "/bin/brasswick";
        Outcome r = runProgram({program, "chart", "chart.png", "--size", "48x32"}, work);
        ASSERT_EQ(r.status, 0) << r.err;
        r = runProgram({program, "render", "chart.png", "out.png", "--look", "Night halation", "-q"}, work);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Picture in = readStill(work + "/chart.png"), out = readStill(work + "/out.png");
        EXPECT_EQ(out.w, 48);
        EXPECT_GT(meanDifference(in, out), 0.005);
        // The same frame as the build tree's program renders.
        ASSERT_EQ(runProgram({BWK_BRASSWICK, "render", "chart.png", "tree.png", "--look", "Night halation", "-q"}, work)
                      .status,
                  0);
        EXPECT_EQ(meanDifference(out, readStill(work + "/tree.png")), 0.0);
        r = runProgram({program, "help", "render"}, work);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("usage: brasswick render INPUT OUTPUT"), std::string::npos) << r.out;
    }
};

TEST_F(InstallTest, InstalledPrefixRendersFromAnotherFolder) {
    const std::string prefix = path("prefix");
    const Outcome r = runProgram({BWK_CMAKE, "--install", BWK_BINARY_DIR, "--prefix", prefix}, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    rendersFromElsewhere(prefix);
    // The effect module is no program of its own.
    struct stat st {};
    ASSERT_EQ(::stat((prefix + "/lib/brasswick/brasswick_effect.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(InstallTest, DebianPackageUnpackedRendersFromAnotherFolder) {
#ifndef BWK_PACKAGE_TEST
    GTEST_SKIP() << "the package is made and tried by the normal build's tests, not the sanitizer builds'";
#endif
    if (!haveProgram("dpkg-deb") || !haveProgram("dpkg-shlibdeps"))
        GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps (dpkg-dev) is not installed";
    const std::string out = path("package");
    Outcome r = runProgram({BWK_CPACK, "-G", "DEB", "--config", std::string(BWK_BINARY_DIR) + "/CPackConfig.cmake",
                            "-B", out},
                           dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string deb;
    for (const auto& e : std::filesystem::directory_iterator(out))
        if (e.path().extension() == ".deb") deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << r.out;
    r = runProgram({"dpkg-deb", "--field", deb, "Depends"}, dir_);
    EXPECT_NE(r.out.find("ffmpeg"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("libopenimageio"), std::string::npos) << r.out;
    const std::string root = path("root");
    r = runProgram({"dpkg-deb", "-x", deb, root}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/usr/share/doc/brasswick/copyright"));
    rendersFromElsewhere(root + "/usr");
}

}  // namespace
}  // namespace bwk::cli::test
