// The progress bar of long jobs: drawn on stderr only when it is a terminal.
#pragma once

#include <chrono>
#include <string>

namespace bwk::cli {

class Progress {
public:
    // `total` frames (0 when unknown); `enabled` false for --quiet.
    Progress(long total, bool enabled);
    ~Progress();
    void frameDone();
    void finish();

private:
    void draw(bool last);
    long total_;
    long done_ = 0;
    bool on_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, lastDraw_;
};

}  // namespace bwk::cli
