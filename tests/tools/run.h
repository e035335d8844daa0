// Runs the built brasswick program in a scratch folder and reads what it wrote.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/media/media.h"
#include "engine/look.h"
#include "tools/media/picture.h"

extern char** environ;

namespace bwk::cli::test {

struct Outcome {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out, err;
};

// Waits for the child `pid`, whose output went to `dir`/.stdout and
// `dir`/.stderr, and collects its exit status and both texts (the files go).
inline Outcome awaitOutcome(pid_t pid, const std::string& dir) {
    Outcome r;
    const std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return r;
}

// Runs argv[0] (found on PATH unless it has a '/') in `dir`, without a shell.
inline Outcome runProgram(const std::vector<std::string>& argv, const std::string& dir) {
    Outcome r;
    const std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());  // the child starts in `dir`
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    return awaitOutcome(pid, dir);
}

inline bool haveProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::stringstream s(path ? path : "");
    std::string dir;
    while (std::getline(s, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

// A scratch folder per test, removed afterwards.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = (std::filesystem::temp_directory_path() /
                ("bwk-tools-" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" + info->name()))
                   .string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Outcome brasswick(std::vector<std::string> args) {
        args.insert(args.begin(), BWK_BRASSWICK);
        return runProgram(args, dir_);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }
    // Every file name in the folder, temporary ones included.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    void write(const std::string& name, const Picture& pic) { writeStill(path(name), path(name), pic); }
    Picture read(const std::string& name) { return readStill(path(name)); }
    void writeText(const std::string& name, const std::string& text) {
        std::ofstream(path(name), std::ios::binary) << text;
    }

    std::string dir_;
};

// The text of our own colour config (the file `ours`) with its search path
// set to `searchPath`, for a config that names LUT files; empty when the
// config no longer has the empty search path this replaces.
inline std::string ourConfigSearching(const char* ours, const std::string& searchPath) {
    std::ifstream f(ours);
    std::stringstream s;
    s << f.rdbuf();
    std::string config = s.str();
    const std::string noPath = "search_path: \"\"";
    const auto at = config.find(noPath);
    if (at == std::string::npos) return {};
    return config.replace(at, noPath.size(), "search_path: " + searchPath);
}

// A small test picture: a ramp across, colours down, alpha 1.
inline Picture testPicture(int w, int h, Depth depth, float scale = 1.0f) {
    Picture p;
    p.resize(w, h);
    p.channels = 3;
    p.depth = depth;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* d = p.row(y) + x * 4;
            d[0] = scale * static_cast<float>(x) / static_cast<float>(w - 1);
            d[1] = scale * static_cast<float>(y) / static_cast<float>(h - 1);
            d[2] = scale * 0.5f;
            d[3] = 1.0f;
        }
    return p;
}

inline double meanDifference(const Picture& a, const Picture& b) {
    if (a.px.size() != b.px.size() || a.px.empty()) return -1.0;
    double s = 0.0;
    for (std::size_t i = 0; i < a.px.size(); ++i) s += std::abs(static_cast<double>(a.px[i]) - b.px[i]);
    return s / static_cast<double>(a.px.size());
}

inline double meanRgb(const Picture& a) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.px.size(); i += 4) s += a.px[i] + a.px[i + 1] + a.px[i + 2];
    return s / (3.0 * static_cast<double>(a.px.size() / 4));
}

}  // namespace bwk::cli::test
