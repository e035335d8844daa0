// The row workers outlive a frame: nothing they keep may change the next
// frame. Frames rendered twice in a row, by two renders at once and in a
// child of fork equal, bit for bit, the frames a fresh process renders.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/buf.h"
#include "engine/looks.h"
#include "engine/render.h"
#include "tests/engine/test_luts.h"

extern char** environ;

namespace bwk {
namespace {

constexpr const char* kFreshEnv = "BWK_ROW_POOL_FRESH_FRAMES";

Image picture(int w, int h) {
    Image img;
    img.w = w;
    img.h = h;
    img.px.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < img.px.size(); ++i)
        img.px[i] = i % 4 == 3 ? 1.0f : 0.5f + 0.6f * std::sin(0.0137f * static_cast<float>(i));
    return img;
}

struct Case {
    const char* look;  // a built-in look, or "" for the default
    int lutPos;
    bool grainOnly;
};
// Sizes that put every pass on the workers (height 140: 35 quarter rows).
constexpr int kW = 150, kH = 140;
constexpr Case kCases[] = {{"", 0, false}, {"Night halation", 0, false}, {"", 1, false},
                           {"", 2, false}, {"", 0, true},                {"Night halation", 2, true}};

Image renderCase(const Case& c, const Lut& lut, const Image& src) {
    Params p;
    if (c.look[0] != '\0') {
        for (const LookPreset& preset : kBwkPresets)
            if (std::strcmp(preset.name, c.look) == 0) paramsFromJson(preset.doc, p);
    }
    p.lutPos = c.lutPos;
    p.grainSolo = c.grainOnly;
    Image out;
    render(src, out, p, &lut, 1.25);
    return out;
}

std::vector<Image> renderAll() {
    const Lut lut = fixtures::warmCube();
    const Image src = picture(kW, kH);
    std::vector<Image> out;
    for (const Case& c : kCases) out.push_back(renderCase(c, lut, src));
    return out;
}

// In the fresh process the test starts below, the frames are rendered and
// written before main, and the process ends there.
const bool kFreshRun = [] {
    const char* path = std::getenv(kFreshEnv);
    if (path == nullptr) return false;
    std::ofstream f(path, std::ios::binary);
    for (const Image& img : renderAll())
        f.write(reinterpret_cast<const char*>(img.px.data()), static_cast<std::streamsize>(img.px.size() * 4));
    std::_Exit(f.good() ? 0 : 1);
}();

std::string bytesOf(const std::vector<Image>& frames) {
    std::string s;
    for (const Image& img : frames) s.append(reinterpret_cast<const char*>(img.px.data()), img.px.size() * 4);
    return s;
}

// The frames as a fresh process of this program renders them.
std::string freshFrames() {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("bwk-row-pool-" + std::to_string(getpid()) + ".raw");
    const std::string env = std::string(kFreshEnv) + "=" + path.string();
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? bytes : std::string{};
}

TEST(RowPool, FramesTwiceInARowAndTwoAtOnceEqualAFreshProcess) {
    ASSERT_FALSE(kFreshRun);
    const std::string fresh = freshFrames();
    ASSERT_FALSE(fresh.empty()) << "the fresh process rendered nothing";

    EXPECT_EQ(bytesOf(renderAll()), fresh) << "first frames of this process";
    EXPECT_EQ(bytesOf(renderAll()), fresh) << "the same frames again";

    std::vector<Image> a, b;
    std::thread other([&] { b = renderAll(); });
    a = renderAll();
    other.join();
    EXPECT_EQ(bytesOf(a), fresh) << "one of two renders at once";
    EXPECT_EQ(bytesOf(b), fresh) << "the other";

    // Every thread count gives the same frames.
    for (const unsigned n : {1u, 2u, 3u, 13u}) {
        setHardwareThreadsForTesting(n);
        EXPECT_EQ(bytesOf(renderAll()), fresh) << n << " threads";
    }
    setHardwareThreadsForTesting(0);
}

TEST(RowPool, AChildOfForkRendersWithWorkersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded fork";
#endif
    const std::string here = bytesOf(renderAll());  // the workers are running now
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        const std::string there = bytesOf(renderAll());
        const char ok = there == here ? 'y' : 'n';
        _exit(write(fds[1], &ok, 1) == 1 ? 0 : 1);
    }
    close(fds[1]);
    char ok = 0;
    // A child stuck waiting for workers it does not have would hang here;
    // the test's time limit catches that.
    const ssize_t got = read(fds[0], &ok, 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(ok, 'y');
}

}  // namespace
}  // namespace bwk
