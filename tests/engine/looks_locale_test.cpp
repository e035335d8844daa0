// A host process may run with a locale whose decimal separator is a comma.
// The look-document and .cube readers must read "0.5" as one half anyway.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "engine/cube.h"
#include "engine/looks.h"

extern char** environ;

namespace bwk {
namespace {

// German-style numbers for the C++ streams: comma decimal, dot groups of three.
struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

const char* const kCommaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "de_DE@euro", "fr_FR.UTF-8",
                                     "fr_FR.utf8",  "fr_FR",      "nl_NL.UTF-8", "ru_RU.UTF-8", "es_ES.UTF-8",
                                     "it_IT.UTF-8", "pt_BR.UTF-8"};

// glibc's setlocale keeps a copy of LOCPATH that it never frees; that is the
// C library's own allocation, not the readers', so the leak checker looks away
// while locales are switched.
struct LeakCheckOff {
#if defined(__SANITIZE_ADDRESS__)
    LeakCheckOff() { __lsan_disable(); }
    ~LeakCheckOff() { __lsan_enable(); }
#else
    ~LeakCheckOff() {}
#endif
};

char* setCLocale(const char* name) {
    const LeakCheckOff off;
    return std::setlocale(LC_ALL, name);
}

bool commaInC() {
    const std::lconv* lc = std::localeconv();
    return lc && std::strcmp(lc->decimal_point, ",") == 0;
}

// Sets the process locale (C library and C++ global) to the first comma-decimal
// locale that exists; returns its name or an empty string.
std::string setNamedCommaLocale() {
    for (const char* name : kCommaLocales) {
        if (!setCLocale(name)) continue;
        if (!commaInC()) {
            setCLocale("C");
            continue;
        }
        try {
            const LeakCheckOff off;
            std::locale::global(std::locale(name));  // also sets the C library's locale again
        } catch (const std::exception&) {
            std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
        }
        return name;
    }
    return {};
}

// Builds de_DE.UTF-8 into the build tree once, when the system has the tools
// and the locale sources but not the compiled locale, and points the C library
// at it. Concurrent test processes each build a private copy and keep the
// first one renamed into place.
bool buildGermanLocale() {
    const char* localedef = "/usr/bin/localedef";
    struct stat st {};
    if (stat(localedef, &st) != 0 || stat("/usr/share/i18n/locales/de_DE", &st) != 0) return false;
    const std::string dir = std::string(BWK_BINARY_DIR) + "/test-locales";
    const std::string target = dir + "/de_DE.UTF-8";
    mkdir(dir.c_str(), 0755);
    if (stat(target.c_str(), &st) != 0) {
        const std::string tmp = target + ".tmp" + std::to_string(getpid());
        const char* argv[] = {localedef, "-i", "de_DE", "-f", "UTF-8", tmp.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, localedef, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            return false;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
        if (std::rename(tmp.c_str(), target.c_str()) != 0) {
            const char* rm[] = {"/bin/rm", "-rf", tmp.c_str(), nullptr};
            if (posix_spawn(&pid, rm[0], nullptr, nullptr, const_cast<char* const*>(rm), environ) == 0)
                waitpid(pid, &status, 0);
        }
    }
    return setenv("LOCPATH", dir.c_str(), 1) == 0;
}

class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        how_ = setNamedCommaLocale();
        if (how_.empty() && buildGermanLocale()) how_ = setNamedCommaLocale();
        if (how_.empty()) {
            // No comma locale for the C library: at least the C++ streams.
            std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
            how_ = "comma numpunct facet as the global C++ locale only";
        }
        std::istringstream probe("0,5");
        double v = 0;
        probe >> v;
        if (v != 0.5) GTEST_SKIP() << "could not set a comma-decimal locale";
        RecordProperty("comma_locale", how_);
        std::printf("comma-decimal locale in use: %s (C library: %s)\n", how_.c_str(),
                    commaInC() ? "comma" : "point");
    }
    void TearDown() override {
        const LeakCheckOff off;
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
    }
    std::string how_;
};

TEST_F(CommaLocale, LookDocumentsStillReadPointDecimals) {
    if (commaInC()) {
        // The hazard is real here: the C library now stops "0.5" at the point.
        char* end = nullptr;
        const char* half = "0.5";
        std::strtod(half, &end);
        EXPECT_EQ(end - half, 1);
    }
    Params p;
    std::string error;
    ASSERT_TRUE(paramsFromJson(R"({"params":{"exposure":0.5,"grain":1.25e-1,"fade":0x1p-5},"lut":{"amt":0.75}})",
                               p, &error))
        << error;
    EXPECT_EQ(p.exposure, 0.5f);
    EXPECT_EQ(p.grain, 0.125f);
    EXPECT_EQ(p.fade, 0.03125f);
    EXPECT_EQ(p.lutAmt, 0.75f);
    // A comma still separates members: the 5 stands where a key belongs.
    EXPECT_FALSE(paramsFromJson(R"({"params":{"exposure":0,5}})", p, &error));
    EXPECT_EQ(error, "Not a JSON object");
}

TEST_F(CommaLocale, CubeFilesStillReadPointDecimals) {
    const std::string text =
        "LUT_3D_SIZE 2\n"
        "DOMAIN_MIN 0.5 0.25 0.125\n"
        "DOMAIN_MAX 1.5 1.25 1.125\n"
        "0.5 0.25 0.125\n"
        "1.000 0 0\n"
        "0 1.5 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1.0e0\n";
    Lut lut;
    std::string err;
    ASSERT_TRUE(parseCube(text, lut, &err)) << err;
    ASSERT_EQ(lut.size, 2);
    EXPECT_EQ(lut.domainMin[0], 0.5f);
    EXPECT_EQ(lut.domainMin[2], 0.125f);
    EXPECT_EQ(lut.domainMax[1], 1.25f);
    EXPECT_EQ(lut.data[0], 0.5f);
    EXPECT_EQ(lut.data[1], 0.25f);
    EXPECT_EQ(lut.data[2], 0.125f);
    EXPECT_EQ(lut.data[3], 1.0f);  // not a thousands group
    EXPECT_EQ(lut.data[7], 1.5f);
    EXPECT_EQ(lut.data[23], 1.0f);
}

}  // namespace
}  // namespace bwk
