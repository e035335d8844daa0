// brasswick: renders stills, image sequences and clips through the effect.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/bench/bench.h"
#include "tools/pictures/chart.h"
#include "tools/media/clip.h"
#include "tools/colour/colour.h"
#include "tools/render/effect_host.h"
#include "tools/pictures/export_lut.h"
#include "tools/farm/farm.h"
#include "tools/render/host_time.h"
#include "tools/render/in_flight.h"
#include "tools/cli/interrupt.h"
#include "tools/media/media.h"
#include "tools/cli/options.h"
#include "tools/media/output_settings.h"
#include "tools/render/pixels.h"
#include "tools/render/progress.h"
#include "tools/pictures/sheet.h"
#include "tools/cli/text.h"

using namespace bwk;
using namespace bwk::cli;

namespace {

// Set on Ctrl-C or SIGTERM, which end the program through tools/interrupt.h.
volatile std::sig_atomic_t gStop = 0;
void checkStop() {
    if (gStop) throw Failure("interrupted; nothing was written");
}

enum class Kind { still, sequence, clip };

// Containers that go to ffmpeg when named as an output.
bool isClipName(const std::string& path) {
    std::string e = extensionOf(path);
    e = lower(e);
    static const char* const kExt[] = {".mp4", ".mov", ".mkv", ".webm", ".avi", ".m4v", ".mxf",
                                       ".nut", ".mpg", ".mpeg", ".ts", ".y4m", ".flv", ".ogv"};
    return std::any_of(std::begin(kExt), std::end(kExt), [&](const char* x) { return e == x; });
}

struct Source {
    Kind kind = Kind::still;
    std::string path;
    Pattern pattern;
    std::vector<long> numbers;  // sequence frame numbers to render
    std::vector<long> files;    // the frame each one reads: itself, or with --allow-gaps the one it holds
    std::vector<std::string> held;  // a line for each run of missing frames held, said once the render goes ahead
    ClipInfo clip;
};

// The most missing frames --allow-gaps holds (11.5 hours at 24 fps).
constexpr long kMaxHeldSequence = 1000000;

// A sequence's frames within --frames, from its first frame on disk to its
// last: a missing one is an error naming it, unless --allow-gaps holds the
// frame before in its place (a line for each run of missing frames in s.held,
// said once the render goes ahead). `firstOnly`: only the first frame is
// wanted, gaps don't matter.
void sequenceFrames(Source& s, const Options& o, bool firstOnly) {
    const std::vector<long> onDisk = listFrames(s.pattern);
    const long from = o.frames ? o.frames->first : LONG_MIN, to = o.frames ? o.frames->second : LONG_MAX;
    const long lo = onDisk.empty() ? 0 : std::max(from, onDisk.front());
    const long hi = onDisk.empty() ? -1 : std::min(to, onDisk.back());
    if (lo > hi)
        throw Failure("can't read " + s.path + ": no frames" +
                      (o.frames ? " from " + std::to_string(from) + " to " + std::to_string(to) : std::string()) + " found");
    // The frame on disk at or before lo, and those after it up to hi.
    auto at = std::upper_bound(onDisk.begin(), onDisk.end(), lo) - 1;
    if (firstOnly) {
        s.numbers = {lo};
        s.files = {*at};
        return;
    }
    // Frames missing between lo and hi: the first named, or held (up to a bound).
    const long present = static_cast<long>(std::upper_bound(onDisk.begin(), onDisk.end(), hi) -
                                           std::lower_bound(onDisk.begin(), onDisk.end(), lo));
    const long missing = hi - lo + 1 - present;
    if (missing > 0 && !o.allowGaps) {
        long first = lo;
        for (auto k = at; *k == first; ++k) ++first;  // past the frames on disk from lo on
        throw Failure("can't read " + s.path + ": frame " + std::to_string(first) + " (" + frameName(s.pattern, first) +
                      ") is missing; --allow-gaps holds the frame before in place of each missing one");
    }
    if (missing > kMaxHeldSequence)
        throw Failure("can't read " + s.path + ": " + std::to_string(missing) + " frames from " + std::to_string(lo) +
                      " to " + std::to_string(hi) + " are missing, more than --allow-gaps holds (" +
                      std::to_string(kMaxHeldSequence) + ")");
    for (long n = lo;; ++n) {
        if (at + 1 != onDisk.end() && *(at + 1) == n) ++at;
        if (*at != n && (n == lo || s.files.back() == n - 1)) {
            // The first frame of a run of missing ones: the run, said once.
            const long end = std::min(hi, at + 1 != onDisk.end() ? *(at + 1) - 1 : hi);
            s.held.push_back((end > n ? "frames " + std::to_string(n) + "-" + std::to_string(end)
                                      : "frame " + std::to_string(n)) +
                             " missing: holding frame " + std::to_string(*at));
        }
        s.numbers.push_back(n);
        s.files.push_back(*at);
        if (n == hi) break;
    }
}

Source openSource(const std::string& path, const Options& o, bool firstOnly = false) {
    Source s;
    s.path = path;
    if (parsePattern(path, s.pattern)) {
        s.kind = Kind::sequence;
        sequenceFrames(s, o, firstOnly);
        return s;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw Failure("can't read " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw Failure("can't read " + path + ": it is a folder");
    if (S_ISREG(st.st_mode) && st.st_size == 0) throw Failure("can't read " + path + ": the file is empty");
    if (isStillName(path)) {
        s.kind = Kind::still;
        if (o.frames) throw Failure("--frames needs a sequence or a clip; " + path + " is a still");
        return s;
    }
    s.kind = Kind::clip;
    s.clip = probeClip(path);
    return s;
}

// A source's colour with the render's `target`: whether it is an OpenEXR too.
ColourSource towardTarget(ColourSource c, const std::string& target) {
    c.target = target;
    c.floatExrTarget = !target.empty() && lower(extensionOf(target)) == ".exr";
    return c;
}

// What a source says of its colour: a still's or a sequence's first file; a
// clip says nothing.
ColourSource colourOfSource(const Source& s, const std::string& target = std::string()) {
    ColourSource c;
    if (s.kind != Kind::clip) c = colourSourceOf(s.kind == Kind::sequence ? frameName(s.pattern, s.files[0]) : s.path);
    else c.name = s.path;
    return towardTarget(c, target);
}

Kind targetKind(const std::string& path) {
    Pattern p;
    if (parsePattern(path, p)) return Kind::sequence;
    if (isClipName(path)) return Kind::clip;
    if (canWriteStill(path)) return Kind::still;
    const std::string ext = extensionOf(path);
    throw Failure("can't write " + path + ": no image writer or video container for " +
                  (ext.empty() ? std::string("a name without an extension") : "\"" + ext + "\""));
}

// The still branch of render: one picture through the colour pipeline and
// the effect into its staged file.
void renderStill(const Options& o, EffectHost& fx, const ColourPipeline& colour, Picture& in, Staging& staging,
                 const std::string& outPath) {
    const std::string temp = staging.add(outPath);
    std::int32_t tv = 0;
    std::uint32_t ts = 1;
    stillTime(o.time.value_or(0.0), tv, ts);
    // At most two frames at a time besides the renderer's own: the
    // picture goes as soon as it is in the world, the world as soon as
    // the output world is back in floats.
    colour.toEffect(in);
    const inproc::Layout layout = EffectHost::worldLayout(o.layout, in.depth);
    inproc::World world = inproc::makeWorld(layout, in.w, in.h);
    pictureToWorld(in, world);
    in.px = FrameValues();
    inproc::World rendered = inproc::makeWorld(layout, in.w, in.h);
    fx.render(world, rendered, tv, ts);
    world = inproc::World();
    Picture out = std::move(in);  // the input's channels, depth and metadata
    worldToPicture(rendered, out);
    rendered = inproc::World();
    colour.fromEffect(out);
    checkStop();
    writeStill(temp, outPath, out, o.quality);
    checkStop();
    staging.commit();
}

// The frames the progress bar counts: a sequence's files, a clip's frames
// within --frames (0 when the clip does not say how many it has).
long framesToRender(const Options& o, const Source& src) {
    long total = 0;
    if (src.kind == Kind::sequence) total = static_cast<long>(src.numbers.size());
    else if (src.clip.frames > 0) {
        const long first = o.frames ? o.frames->first : 0;
        const long last = o.frames ? std::min(o.frames->second, src.clip.frames - 1) : src.clip.frames - 1;
        total = std::max(0L, last - first + 1);
    }
    return total;
}

// A frame in flight: it lives in a host world from the pipe or file to the
// pipe or file.
struct Frame {
    inproc::World world;
    Picture info;       // channels, depth, bits and metadata of the source; no pixels
    long number = 0;
    std::string name;   // for messages
    std::string temp, target;  // sequence output
};

// The frames of a sequence or clip in flight: read ahead on their own
// threads, rendered here in order, written behind on their own threads.
// Worlds are reused. Whatever happens, the threads are stopped and joined
// before anything they use goes away.
class FrameRun {
public:
    FrameRun(const Options& o, EffectHost& fx, const Source& src, Kind outKind, Staging& staging, Rate rate,
             const Pattern& outPattern, const std::vector<std::string>& temps, const std::string& clipTemp)
        : o(o), fx(fx), src(src), inPath(o.paths[0]), outPath(o.paths[1]), outKind(outKind), staging(staging),
          rate(rate), outPattern(outPattern), temps(temps), clipTemp(clipTemp), colour(o, colourOfSource(src, outPath)) {}
    ~FrameRun() { stopAll(); }
    FrameRun(const FrameRun&) = delete;
    FrameRun& operator=(const FrameRun&) = delete;

    void run() {
        // A clip's frames are known before any is read: the output's trial
        // and the writer's start-up (each an ffmpeg loading its libraries)
        // overlap the reading of the first frames.
        if (outKind == Kind::clip && src.kind == Kind::clip)
            clipOutput = std::async(std::launch::async,
                                    [this] { return openClipOutput(clipW, clipH, src.clip.depth, Picture{}.channels, first); });
        startReaders();
        if (outKind == Kind::sequence)
            for (int k = 0; k < 3; ++k) threads.emplace_back([this] { writeFiles(); });
        Progress progress(framesToRender(o, src), !o.quiet, o.progressFile);
        renderAll(progress);
        finish(progress);
    }

private:
    const Options& o;
    EffectHost& fx;
    const Source& src;
    const std::string& inPath;
    const std::string& outPath;
    const Kind outKind;
    Staging& staging;
    const Rate rate;
    const Pattern& outPattern;
    const std::vector<std::string>& temps;
    const std::string& clipTemp;
    const long first = o.frames ? o.frames->first : 0;
    const long last = o.frames ? o.frames->second : LONG_MAX;
    const int clipW = src.kind == Kind::clip ? src.clip.w : 0, clipH = src.kind == Kind::clip ? src.clip.h : 0;
    // At most 3 frames read ahead and 3 waiting to be written, fewer for big
    // frames: once the first frame's size is known, each queue holds at most
    // 128 MiB of worlds (and never less than one frame).
    static constexpr std::size_t capacity = 3;
    InFlight<Frame> inQ{capacity}, outQ{capacity};
    Recycler<inproc::World> worlds;
    std::vector<std::thread> threads;
    long index = 0;  // clip frames read so far
    std::unique_ptr<ClipWriter> writer;
    PipeFormat outFormat = PipeFormat::rgba64;
    std::string settingsLine;  // printed once the clip is in place: a failure stays one line
    struct ClipOutput {
        std::unique_ptr<ClipWriter> writer;
        std::string line;
        PipeFormat format = PipeFormat::rgba64;
    };
    std::future<ClipOutput> clipOutput;  // a clip source's, started with the readers
    // The colour spaces in and out, fixed for the run before any frame is read.
    const ColourPipeline colour;
    int w = 0, h = 0;
    std::string firstName;
    long rendered = 0;

    static std::size_t capacityFor(const inproc::World& w) {
        const std::size_t bytes = static_cast<std::size_t>(w.rowbytes) * static_cast<std::size_t>(w.height);
        return std::clamp<std::size_t>((std::size_t{128} << 20) / std::max<std::size_t>(bytes, 1), 1, capacity);
    }
    inproc::World worldFor(inproc::Layout l, int w, int h) {
        if (auto got = worlds.get(); got && got->layout == l && got->width == w && got->height == h) return std::move(*got);
        return inproc::makeWorld(l, w, h);
    }
    void stopAll() {
        inQ.close();
        outQ.close();
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
    }
    void failed(std::exception_ptr e) {
        inQ.fail(e);
        outQ.fail(e);
    }
    // A frame that arrives in a world goes through the colour pipeline in floats.
    void throughColour(inproc::World& world, bool in) const {
        if (!(in ? colour.transformsInput() : colour.transformsOutput())) return;
        Picture pic;
        pic.w = world.width;
        pic.h = world.height;
        worldToPicture(world, pic);
        if (in) colour.toEffect(pic);
        else colour.fromEffect(pic);
        pictureToWorld(pic, world);
    }

    // Reading: a clip through one pipe, a sequence's files two at a time.
    void startReaders() {
        if (src.kind == Kind::clip) threads.emplace_back([this] { readClip(); });
        else
            for (int r = 0; r < 2; ++r) threads.emplace_back([this] { readFiles(); });
    }
    void readClip() {
        try {
            // A seek to the first frame where it can be shown exact: a chunk of a
            // farm job costs the same wherever in the clip it starts.
            ClipReader reader(inPath, src.clip, first);
            index = reader.position();
            std::vector<unsigned char> pipe(pipeFrameBytes(reader.format(), clipW, clipH));
            bool open = true;
            // `index` counts the frames there were: a skip that finds none is not one.
            while (index < first && open)
                if ((open = reader.skip())) ++index;
            while (auto k = inQ.reserve()) {
                if (!open || index > last || !reader.read(pipe.data())) {
                    inQ.put(*k, std::nullopt);
                    break;
                }
                Frame f;
                f.world = worldFor(EffectHost::worldLayout(o.layout, src.clip.depth), clipW, clipH);
                pipeToWorld(pipe.data(), reader.format(), f.world);
                throughColour(f.world, true);
                f.info.w = clipW;
                f.info.h = clipH;
                f.info.depth = src.clip.depth;
                f.number = index++;
                f.name = inPath + " frame " + std::to_string(f.number);
                inQ.put(*k, std::move(f));
            }
            reader.close();
        } catch (...) {
            failed(std::current_exception());
        }
    }
    void readFiles() {
        try {
            while (auto k = inQ.reserve()) {
                if (*k >= static_cast<long>(src.numbers.size())) {
                    inQ.put(*k, std::nullopt);
                    break;
                }
                Frame f;
                f.number = src.numbers[static_cast<std::size_t>(*k)];
                f.name = frameName(src.pattern, src.files[static_cast<std::size_t>(*k)]);
                Picture pic = readStill(f.name);
                f.world = worldFor(EffectHost::worldLayout(o.layout, pic.depth), pic.w, pic.h);
                colour.toEffect(pic);
                pictureToWorld(pic, f.world);
                pic.px = {};
                f.info = std::move(pic);
                inQ.put(*k, std::move(f));
            }
        } catch (...) {
            failed(std::current_exception());
        }
    }

    // Writing: a clip through one pipe in order, a sequence's files three at a time.
    void writeClip() {
        try {
            std::vector<unsigned char> pipe;
            while (auto f = outQ.take()) {
                pipe.resize(pipeFrameBytes(outFormat, f->world.width, f->world.height));
                throughColour(f->world, false);
                worldToPipe(f->world, outFormat, pipe.data());
                worlds.give(std::move(f->world));
                writer->write(pipe.data());
            }
        } catch (...) {
            failed(std::current_exception());
        }
    }
    void writeFiles() {
        try {
            Picture pic;
            while (auto f = outQ.take()) {
                worldToPicture(f->world, pic);
                colour.fromEffect(pic);
                worlds.give(std::move(f->world));
                pic.channels = f->info.channels;
                pic.depth = f->info.depth;
                pic.bits = f->info.bits;
                pic.meta = f->info.meta;
                writeStill(f->temp, f->target, pic, o.quality);
            }
        } catch (...) {
            failed(std::current_exception());
        }
    }

    // The first frame fixes the size, the queues' depth and, for a clip, the
    // output settings, chosen and tried before it renders.
    void firstFrame(const Frame& cur) {
        const inproc::World& in = cur.world;
        w = in.width;
        h = in.height;
        inQ.setCapacity(capacityFor(in));
        outQ.setCapacity(capacityFor(in));
        firstName = cur.name;
        if (outKind == Kind::clip) {
            ClipOutput c = clipOutput.valid() ? clipOutput.get()
                                              : openClipOutput(w, h, cur.info.depth, cur.info.channels, cur.number);
            settingsLine = std::move(c.line);
            outFormat = c.format;
            writer = std::move(c.writer);
            threads.emplace_back([this] { writeClip(); });
        }
    }
    // The clip's output settings chosen and tried (one black frame through
    // the same encoder and container), then its writer started.
    ClipOutput openClipOutput(int w, int h, Depth depth, int channels, long firstNumber) const {
        const OutputSource os = outputSourceOf(src.kind == Kind::clip ? &src.clip : nullptr, depth, channels);
        const OutputSettings settings = chooseOutput(os, outPath, o.codec, o.pixFmt, o.quality);
        checkOutput(clipTemp, outPath, w, h, rate, depth, settings);
        const bool audio = src.kind == Kind::clip && src.clip.audio && !o.noSound;
        ClipOutput c;
        c.line = "brasswick: wrote " + outPath + " as " + settings.text() + (audio ? ", with the sound" : "");
        c.format = pipeFormatFor(depth);
        c.writer = std::make_unique<ClipWriter>(clipTemp, outPath, w, h, rate, depth, settings,
                                                audio ? inPath : std::string(),
                                                static_cast<double>(firstNumber) / rate.value());
        return c;
    }

    // Every frame in order through the effect, handed to the writers.
    void renderAll(Progress& progress) {
        while (auto cur = inQ.take()) {
            checkStop();
            const inproc::World& in = cur->world;
            if (rendered == 0) {
                firstFrame(*cur);
            } else if (in.width != w || in.height != h) {
                throw Failure(cur->name + " is " + std::to_string(in.width) + "x" + std::to_string(in.height) + " but " +
                              firstName + " is " + std::to_string(w) + "x" + std::to_string(h) +
                              "; a sequence keeps one frame size");
            }
            std::int32_t tv = 0;
            std::uint32_t ts = 1;
            frameTime(cur->number, rate, tv, ts);
            Frame out;
            out.world = worldFor(in.layout, in.width, in.height);
            fx.render(in, out.world, tv, ts);
            worlds.give(std::move(cur->world));
            checkStop();
            out.info = std::move(cur->info);
            out.number = cur->number;
            if (outKind == Kind::sequence) {
                out.target = frameName(outPattern, cur->number);
                const auto k = static_cast<std::size_t>(rendered);
                out.temp = src.kind == Kind::sequence && k < temps.size() ? temps[k] : staging.add(out.target);
            }
            const auto slot = outQ.reserve();
            if (!slot) break;  // a writer failed: checked below
            outQ.put(*slot, std::move(out));
            ++rendered;
            progress.frameDone();
        }
    }

    // The writers finish, the clip is closed and everything moves into place.
    void finish(Progress& progress) {
        outQ.check();
        // The end of the frames: writers finish what they hold, then stop.
        if (auto slot = outQ.reserve()) outQ.put(*slot, std::nullopt);
        inQ.close();  // readers waiting to read past the end stop
        for (std::thread& t : threads) t.join();
        threads.clear();
        outQ.check();
        inQ.check();
        if (rendered == 0 && src.kind == Kind::clip)
            throw Failure("can't read " + inPath + ": no frames" +
                          (o.frames ? " from " + std::to_string(first) + " to " + std::to_string(last) + " (it has " +
                                          std::to_string(index) + ")"
                                    : std::string()));
        checkStop();
        if (writer) writer->finish();
        checkStop();
        progress.finish();
        staging.commit();
        if (!settingsLine.empty() && !o.quiet) std::fprintf(stderr, "%s\n", settingsLine.c_str());
    }
};

// The end of a render whose output is complete and in place: the program
// leaves at once. Handing back the effect's frames and the module's workers
// one by one (hundreds of megabytes at 4K) would only cost time. Sanitizer
// builds go the whole way, so that their checks at exit still run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BWK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BWK_SANITIZED 1
#endif
#endif
void leaveDone() {
#ifndef BWK_SANITIZED
    interrupt::awaitIfSignalled();
    std::fflush(nullptr);
    std::_Exit(0);
#endif
}

// A still's frames and the renderer's buffers are each touched for the
// first time during its one render, and the system hands out fresh memory a
// page at a time, zeroing each on the touching thread: for a 1080p picture
// that was more than the render itself. So while the picture is being read
// (one thread), the memory the render will take is made ready on the other
// cores: big blocks come from the program's own heap rather than mappings
// of their own, kept when freed, and the heap is grown once and touched
// by the other cores. The render takes about five RGBA float frames
// (measured: 79 bytes a pixel at 1080p and 4K, the host's frames and the
// renderer's); the program leaves when the still is written, so what is
// kept is never given back. The touching stops when the picture is in
// (`read` set): the render does not wait for it, and touches the rest itself.
void prepareForStill(int w, int h, const std::atomic<bool>& read) {
#if defined(__GLIBC__) && !defined(BWK_SANITIZED)
    constexpr std::size_t kBytesPerPixel = 5 * 4 * sizeof(float);
    const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * kBytesPerPixel;
    if (::mallopt(M_MMAP_MAX, 0) == 0 || ::mallopt(M_TRIM_THRESHOLD, INT_MAX) == 0) return;
    auto* block = static_cast<volatile unsigned char*>(std::malloc(bytes));
    if (block == nullptr) return;
    const std::size_t page = 4096;
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency() - 1);
    const std::size_t share = (bytes / page + workers - 1) / workers * page;
    std::vector<std::thread> touching;
    auto touch = [=, &read](unsigned k) {
        for (std::size_t at = k * share; at < std::min(bytes, (k + 1) * share); at += page) {
            block[at] = 0;
            if ((at / page) % 64 == 0 && read.load(std::memory_order_relaxed)) return;
        }
    };
    unsigned k = 0;
    try {
        for (; k < workers && k * share < bytes; ++k) touching.emplace_back(touch, k);
    } catch (...) {  // no more threads: this one touches the rest
        for (; k < workers && k * share < bytes; ++k) touch(k);
    }
    for (std::thread& t : touching) t.join();
    std::free(const_cast<unsigned char*>(block));
#else
    (void)w;
    (void)h;
    (void)read;
#endif
}

// --save-look: the look the controls hold after every look option, as the
// bench's look document, staged to go into place with the render's output.
// The look document and the LUT read are inputs too: never written.
void saveLook(const Options& o, EffectHost& fx, Staging& staging) {
    for (const std::string& input : {o.lookFile, o.lut})
        if (!input.empty()) staging.protect(input);
    Lut lut;
    Params p = fx.look(lut);
    // The LUT position control has a value even when no LUT is loaded; the
    // document places a LUT only when the render had one.
    if (o.lut.empty()) p.lutPos = kLutOff;
    const std::string doc = lookDocument(p, o.lut) + "\n";
    const std::string temp = staging.add(o.saveLook);
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) throw Failure("can't write " + o.saveLook + ": " + std::strerror(errno));
    const bool written = std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
    const int writeErr = errno;
    if (std::fclose(f) != 0 || !written)
        throw Failure("can't write " + o.saveLook + ": " + std::strerror(written ? errno : writeErr));
}

// With a `plan`, only checks the job and describes it (for the farm).
int runRender(const Options& o, RenderPlan* plan = nullptr) {
    const std::string& inPath = o.paths[0];
    const std::string& outPath = o.paths[1];
    const Kind outKind = targetKind(outPath);
    if (o.quality && outKind != Kind::clip) checkStillQuality(outPath, *o.quality);

    // The input is looked at (and a still read) while the effect module
    // loads and sets up its controls; its failures still come after the
    // look's.
    struct Opened {
        Source src;
        Picture still;
    };
    std::promise<std::pair<int, int>> stillSize;  // 0 x 0 when there is no still to read
    std::atomic<bool> stillRead{false};
    auto opening = std::async(std::launch::async, [&] {
        bool told = false;
        auto tell = [&](int w, int h) {
            if (!told) stillSize.set_value({w, h});
            told = true;
        };
        try {
            Opened op;
            op.src = openSource(inPath, o);
            if (op.src.kind == Kind::still && outKind == Kind::still) op.still = readStill(inPath, tell);
            tell(0, 0);
            stillRead = true;
            return op;
        } catch (...) {
            tell(0, 0);
            stillRead = true;
            throw;
        }
    });
    EffectHost fx;
    fx.apply(o);
    // A still's colour spaces (the file's header, the colour config, its
    // processors) and its memory are made ready while its pixels are read.
    // A failure here is reported only after the reading's.
    std::optional<ColourPipeline> stillColour;
    std::exception_ptr colourFailure;
    if (const auto [w, h] = stillSize.get_future().get(); w > 0 && !plan) {
        auto colouring = std::async(std::launch::async,
                                    [&] { return ColourPipeline(o, towardTarget(colourSourceOf(inPath), outPath)); });
        prepareForStill(w, h, stillRead);
        try {
            stillColour = colouring.get();
        } catch (...) {
            colourFailure = std::current_exception();
        }
    }

    Opened opened = opening.get();
    if (colourFailure) std::rethrow_exception(colourFailure);
    Source& src = opened.src;
    if (src.kind == Kind::still && outKind != Kind::still)
        throw Failure(inPath + " is a still; name a still as the output too");
    if (src.kind != Kind::still && outKind == Kind::still)
        throw Failure(outPath + " is a single picture; name a sequence (shot.%04d.png) or a clip as the output");

    Staging staging(o.overwrite);
    protectInputs(staging, o);

    if (!o.saveLook.empty()) {
        if (plan) throw Failure("--save-look: the farm does not save looks; save it with brasswick render first");
        saveLook(o, fx, staging);
    }

    if (plan && src.kind == Kind::still) {
        plan->still = true;
        return 0;
    }
    if (src.kind == Kind::still) {
        renderStill(o, fx, stillColour ? *stillColour : ColourPipeline(o, colourOfSource(src, outPath)), opened.still, staging,
                    outPath);
        leaveDone();
        return 0;
    }

    const Rate rate = o.fps ? *o.fps : (src.kind == Kind::clip ? src.clip.rate : Rate{24, 1});
    Pattern outPattern;
    if (outKind == Kind::sequence) parsePattern(outPath, outPattern);

    // Sequence targets are all known up front: check them before rendering.
    std::vector<std::string> temps;
    if (outKind == Kind::sequence && src.kind == Kind::sequence)
        for (long n : src.numbers) temps.push_back(staging.add(frameName(outPattern, n)));
    std::string clipTemp;
    if (outKind == Kind::clip) clipTemp = staging.add(outPath);
    for (const std::string& line : src.held) std::fprintf(stderr, "brasswick: %s\n", line.c_str());
    if (plan) {
        *plan = {false, src.kind == Kind::clip, outKind == Kind::clip, src.numbers, src.clip, rate, fx.about(),
                 src.kind == Kind::sequence ? frameName(src.pattern, src.files[0]) : std::string()};
        return 0;
    }

    FrameRun(o, fx, src, outKind, staging, rate, outPattern, temps, clipTemp).run();
    leaveDone();
    return 0;
}

int runSheet(const Options& o) {
    const std::string& inPath = o.paths[0];
    const std::string& outPath = o.paths[1];
    if (targetKind(outPath) != Kind::still) throw Failure("the contact sheet is a picture: name a .png, .jpg, ...");
    EffectHost fx;
    const std::vector<std::string> looks = fx.lookNames();
    Source src = openSource(inPath, o, true);
    Staging staging(o.overwrite);
    protectInputs(staging, o);
    const std::string temp = staging.add(outPath);

    // A sequence or a clip gives its first frame (of --frames, if given).
    Picture pic;
    if (src.kind == Kind::still) {
        pic = readStill(inPath);
    } else if (src.kind == Kind::sequence) {
        pic = readStill(frameName(src.pattern, src.files[0]));
    } else {
        ClipReader reader(inPath, src.clip, o.frames ? o.frames->first : 0);
        for (long k = reader.position(); k < (o.frames ? o.frames->first : 0); ++k)
            if (!reader.skip()) break;
        if (!reader.next(pic)) throw Failure("can't read " + inPath + ": no frame to show");
        reader.close();
    }
    // The sheet is for viewing: the source in the effect's display values.
    ColourPipeline(o, colourOfSource(src)).toEffect(pic);
    const int tw = std::min(o.sheetWidth, pic.w);
    const int th = std::max(1, static_cast<int>(std::lround(static_cast<double>(pic.h) * tw / pic.w)));
    Picture tile = (tw == pic.w) ? pic : resizePicture(pic, tw, th);
    std::int32_t tv = 0;
    std::uint32_t ts = 1;
    stillTime(o.time.value_or(0.0), tv, ts);

    std::vector<std::pair<std::string, Picture>> tiles;
    tiles.emplace_back("Source", tile);
    Progress progress(static_cast<long>(looks.size()), !o.quiet);
    for (const std::string& name : looks) {
        checkStop();
        fx.chooseLook(name);
        fx.apply(o, false);
        Picture out;
        fx.render(tile, out, o.layout, tv, ts);
        tiles.emplace_back(name, std::move(out));
        progress.frameDone();
    }
    progress.finish();
    Picture sheet = composeSheet(tiles);
    if (pic.depth != Depth::u8 && extensionOf(outPath) != ".png" && extensionOf(outPath) != ".jpg")
        sheet.depth = pic.depth;
    writeStill(temp, outPath, sheet);
    checkStop();
    staging.commit();
    return 0;
}

int runChart(const Options& o) {
    const std::string& outPath = o.paths[0];
    if (targetKind(outPath) != Kind::still) throw Failure("the chart is a picture: name a .exr, .png, .tif, ...");
    Staging staging(o.overwrite);
    const std::string temp = staging.add(outPath);
    Picture chart = makeChart(o.chartW, o.chartH);
    chart.colourSpace = kDisplaySpace;  // a float chart holds display values too
    std::string e = extensionOf(outPath);
    e = lower(e);
    if (e == ".exr") chart.depth = Depth::half;
    else if (e == ".png" || e == ".tif" || e == ".tiff" || e == ".dpx") chart.depth = Depth::u16;
    else chart.depth = Depth::u8;
    writeStill(temp, outPath, chart);
    checkStop();
    staging.commit();
    return 0;
}

int runLooks() {
    EffectHost fx;
    for (const std::string& name : fx.lookNames()) std::printf("%s\n", name.c_str());
    return 0;
}

// "brasswick params": every slider of the effect, a line each.
std::string paramsText(EffectHost& fx) {
    const std::vector<SliderInfo> sliders = fx.sliders();
    std::size_t keyW = 3, nameW = 4;
    for (const SliderInfo& s : sliders) {
        keyW = std::max(keyW, s.key.size());
        nameW = std::max(nameW, s.name.size());
    }
    std::string text;
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %-*s  %-18s  %-9s  %s\n", static_cast<int>(keyW), "key",
                  static_cast<int>(nameW), "name", "range", "default", "section");
    text += line;
    for (const SliderInfo& s : sliders) {
        char range[64], def[32];
        std::snprintf(range, sizeof range, "%.*f to %.*f", s.precision, s.min, s.precision, s.max);
        std::snprintf(def, sizeof def, "%.*f", s.precision, s.def);
        std::snprintf(line, sizeof line, "%-*s  %-*s  %-18s  %-9s  %s\n", static_cast<int>(keyW), s.key.c_str(),
                      static_cast<int>(nameW), s.name.c_str(), range, def, sectionName(s.section));
        text += line;
    }
    return text;
}

int runParams() {
    EffectHost fx;
    std::fputs(paramsText(fx).c_str(), stdout);
    return 0;
}

// What the manual and the completion list besides the tables: from the
// effect, the built-in colour config and the encoder table.
Catalogue catalogue() {
    EffectHost fx;
    Catalogue c;
    c.looks = fx.lookNames();
    c.spaces = spaceNames(Options{});
    c.codecs = encoderNames();
    c.sliders = paramsText(fx);
    const std::string about = fx.about();
    c.version = about.substr(0, about.find('\n'));
    return c;
}


// Frames run to tens or hundreds of megabytes, and every fresh one is faulted
// in 4 KiB at a time; on some machines (virtual ones most of all) those faults
// cost more than the render itself. The C library backs its large blocks with
// 2 MiB pages when a tunable asks it to, read only at start-up, so the program
// starts itself once more with the tunable added to whatever the caller set
// (the starter, brasswick, does it without loading this program twice).
// Where that can't be done the program simply goes on with small pages.
//
// Either way the caller's own setting goes along in BRASSWICK_CALLER_TUNABLES
// ("=value", or empty when there was none) and is put back here, before
// anything is started: ffmpeg and the other programs brasswick runs get the
// environment the user gave, not brasswick's tunable.
constexpr const char* kCallerTunables = "BRASSWICK_CALLER_TUNABLES";
void restoreCallerTunables() {
    const char* caller = std::getenv(kCallerTunables);
    if (caller == nullptr) return;
    if (*caller == '=') ::setenv("GLIBC_TUNABLES", caller + 1, 1);
    else ::unsetenv("GLIBC_TUNABLES");
    ::unsetenv(kCallerTunables);
}
void startWithLargePages(char** argv) {
#if defined(__GLIBC__)
    constexpr const char* kTunable = "glibc.malloc.hugetlb";
    const char* have = std::getenv("GLIBC_TUNABLES");
    const bool restarted = std::getenv(kCallerTunables) != nullptr;
    if (!restarted && (have == nullptr || std::strstr(have, kTunable) == nullptr)) {
        const std::string caller = have != nullptr ? "=" + std::string(have) : std::string();
        std::string tunables = have != nullptr && *have != '\0' ? std::string(have) + ":" : std::string();
        tunables += std::string(kTunable) + "=1";
        if (::setenv(kCallerTunables, caller.c_str(), 1) == 0 && ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) == 0)
            ::execv("/proc/self/exe", argv);
    }
#else
    (void)argv;
#endif
    restoreCallerTunables();
}
}  // namespace

namespace {
// A failure's one line, unless a signal is ending the program.
void sayFailure(const char* what) {
    interrupt::awaitIfSignalled();
    std::fprintf(stderr, "brasswick: %s\n", what);
}

int run(int argc, char** argv) {
    try {
        // Written at build time from the tables: the manual and the completion.
        if (argc == 2 && (std::strcmp(argv[1], "--man-page") == 0 || std::strcmp(argv[1], "--bash-completion") == 0)) {
            const Catalogue c = catalogue();
            std::fputs((argv[1][2] == 'm' ? manPage(c) : bashCompletion(c)).c_str(), stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        }
        if (argc == 3 && std::strcmp(argv[1], "farm") == 0 &&
            (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0 || std::strcmp(argv[2], "help") == 0)) {
            std::fputs(commandHelp("farm").c_str(), stdout);
            return 0;
        }
        if (argc > 1 && std::strcmp(argv[1], "farm") == 0)
            return runFarm(std::vector<std::string>(argv + 2, argv + argc),
                           [](const Options& r, RenderPlan& plan) { runRender(r, &plan); }, gStop);
        const Options o = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (o.command == "help") {
            std::fputs((o.helpTopic.empty() ? usageText() : commandHelp(o.helpTopic)).c_str(), stdout);
            return 0;
        }
        if (o.command == "version") {
            EffectHost fx;
            std::printf("brasswick command-line host\n%s\n", fx.about().c_str());
            return 0;
        }
        // A look document describes the whole look, so the built-in look
        // applied before it leaves no trace: worth a word, not a refusal.
        if (!o.look.empty() && !o.lookFile.empty() && o.command != "bench")
            std::fprintf(stderr, "brasswick: %s sets the whole look, so --look \"%s\" has no effect\n",
                         o.lookFile.c_str(), o.look.c_str());
        if (o.command == "looks") return runLooks();
        if (o.command == "gpus") {
            EffectHost fx;
            std::fputs(fx.gpuDevices().c_str(), stdout);
            return 0;
        }
        if (o.command == "params") return runParams();
        if (o.command == "spaces") {
            std::fputs(spacesText(o).c_str(), stdout);
            return 0;
        }
        if (o.command == "chart") return runChart(o);
        if (o.command == "sheet") return runSheet(o);
        if (o.command == "export-lut") return runExportLut(o, gStop);
        if (o.command == "bench") {
            interrupt::say("");  // Ctrl-C is how the bench stops: nothing to report
            return runBench(o, gStop);
        }
        return runRender(o);
    } catch (const Failure& f) {
        sayFailure(f.what());
    } catch (const std::bad_alloc&) {
        sayFailure("out of memory");
    } catch (const std::exception& e) {
        sayFailure(e.what());
    }
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    startWithLargePages(argv);
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write fails (EFBIG) and is reported like any
    // other failed write, instead of the signal ending the program mid-file.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ctrl-C and SIGTERM end any command within moments, leaving nothing
    // behind, with status 130 or 143: once one has come, the command's own
    // ending (its return, its failure line) waits for that.
    interrupt::install(&gStop);
    const int status = run(argc, argv);
    interrupt::awaitIfSignalled();
    return status;
}
