// The progress bar of long jobs: drawn on stderr only when it is a terminal;
// optionally the count of frames done kept in a file for others to follow.
#pragma once

#include <chrono>
#include <string>

namespace bwk::cli {

class Progress {
public:
    // `total` frames (0 when unknown); `enabled` false for --quiet. With a
    // `file`, the number of frames done is kept there too (a line with the
    // count, replaced whole about twice a second and at the end).
    Progress(long total, bool enabled, std::string file = {});
    ~Progress();
    void frameDone();
    // The frames done so far, counted elsewhere (the farm's tasks): the bar
    // moves to it, its speed and time left taken from the frames seen arrive.
    void setDone(long done);
    void finish();

private:
    void draw(bool last);
    void keep(bool last);
    long total_;
    long done_ = 0;
    bool on_;
    bool drawn_ = false;
    std::string file_;
    long firstSeen_ = -1;  // setDone: the count when frames were first seen arriving
    std::chrono::steady_clock::time_point start_, lastDraw_, lastKept_, firstSeenAt_;
};

}  // namespace bwk::cli
