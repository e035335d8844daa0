// One frei0r instance: the effect's controls on an in-process host, set from
// the plug-in's parameters, and the effect's render command for every frame.
// Everything an instance holds is behind its own lock: MLT calls one
// instance from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frei0r/params.h"
#include "host/inproc/host.h"

namespace bwk::frei0r {

// What a host's `time` counts.
enum class TimeUnit { seconds, milliseconds };

// The unit of the process this plug-in was loaded into: ffmpeg's frei0r
// filter (libavfilter) gives milliseconds, MLT and GStreamer seconds.
TimeUnit processTimeUnit();

// Host times into the effect's frame times. A time that is not a number, or
// beyond the effect's clock, is taken as one frame (at 24 a second) after the
// last usable one, so that grain keeps moving and nothing turns into NaN.
class Clock {
public:
    double seconds(double hostTime, TimeUnit unit);

private:
    double last_ = 0.0;
    long since_ = 0;
};

// The effect's current_time / time_scale for t seconds.
inproc::HostTime hostTimeOf(double t);

class Instance {
public:
    Instance(unsigned width, unsigned height);
    ~Instance();

    void set(int index, const void* value);
    void get(int index, void* value);
    void update(double time, TimeUnit unit, const std::uint32_t* in, std::uint32_t* out);

private:
    void rebuild();
    bool applyLook(const std::string& look);
    bool loadLut(const std::string& path);
    bool placeLut(const std::string& position);
    void applyNumbers();
    void render(double t, const std::uint32_t* in, std::uint32_t* out);
    // One line on stderr, once per process and text.
    static void tell(const std::string& line);

    std::mutex m_;
    const int w_, h_;
    std::string strings_[kParamCount];
    double numbers_[kParamCount] = {};
    bool dirty_ = true;
    bool passThrough_ = false;
    std::unique_ptr<inproc::Host> host_;
    int index_[kParamCount] = {};  // the effect's control for each number row
    double base_[kParamCount] = {};  // the look's own value of each number row
    inproc::World in_, out_;
    Clock clock_;
};

}  // namespace bwk::frei0r
