// Replays every input a fuzz target ever broke (tests/fuzz/<target>/) and
// its seeds (fuzz/seeds/) through the target's own check, so a fixed fault
// stays fixed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/checks.h"

namespace bwk::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> failures;

void record(const char* target, const std::string& what) { failures.push_back(std::string(target) + ": " + what); }

// Folders replayed for a target: its kept inputs, then its seeds.
std::vector<fs::path> folders(const std::string& target) {
    const fs::path root = BWK_SOURCE_DIR;
    return {root / "tests" / "fuzz" / target, root / "fuzz" / "seeds" / (target == "look" ? "json" : target)};
}

}  // namespace

// Test names and messages show the target by its name.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

namespace {

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, EveryKeptInputPassesTheChecks) {
    setFailureHandler(record);
    int files = 0;
    for (const fs::path& dir : folders(GetParam().name)) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            failures.clear();
            GetParam().check(bytes.data(), bytes.size());
            for (const std::string& f : failures) ADD_FAILURE() << entry.path() << ": " << f;
            ++files;
        }
    }
    setFailureHandler(nullptr);
    EXPECT_GT(files, 0) << "no seeds for " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bwk::fuzz
