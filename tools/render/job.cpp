#include "tools/render/job.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "tools/bench/bench.h"
#include "tools/cli/interrupt.h"
#include "tools/cli/options.h"
#include "tools/colour/colour.h"
#include "tools/media/clip.h"
#include "tools/media/media.h"
#include "tools/media/output_settings.h"
#include "tools/media/source.h"
#include "tools/render/effect_host.h"
#include "tools/render/host_time.h"
#include "tools/render/in_flight.h"
#include "tools/render/memory.h"
#include "tools/render/pixels.h"
#include "tools/render/progress.h"

namespace bwk::cli {

namespace {

// The still branch of render: one picture through the colour pipeline and
// the effect into its staged file.
void renderStill(const Options& o, EffectHost& fx, const ColourPipeline& colour, Picture& in, Staging& staging,
                 const std::string& outPath, const volatile std::sig_atomic_t& stop) {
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
    interrupt::checkStop(stop);
    writeStill(temp, outPath, out, o.quality);
    interrupt::checkStop(stop);
    staging.commit();
}

// The frames the progress bar counts: a sequence's files, a clip's frames
// within --frames (0 when the clip does not say how many it has).
long framesToRender(const Options& o, const Source& src) {
    long total = 0;
    if (src.kind == FileKind::sequence) total = static_cast<long>(src.numbers.size());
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
    FrameRun(const Options& o, EffectHost& fx, const Source& src, FileKind outKind, Staging& staging, Rate rate,
             const Pattern& outPattern, const std::vector<std::string>& temps, const std::string& clipTemp,
             const volatile std::sig_atomic_t& stop)
        : o(o), fx(fx), src(src), stop(stop), inPath(o.paths[0]), outPath(o.paths[1]), outKind(outKind), staging(staging),
          rate(rate), outPattern(outPattern), temps(temps), clipTemp(clipTemp), colour(o, colourOfSource(src, outPath)) {}
    ~FrameRun() { stopAll(); }
    FrameRun(const FrameRun&) = delete;
    FrameRun& operator=(const FrameRun&) = delete;

    void run() {
        // A clip's frames are known before any is read: the output's trial
        // and the writer's start-up (each an ffmpeg loading its libraries)
        // overlap the reading of the first frames.
        if (outKind == FileKind::clip && src.kind == FileKind::clip)
            clipOutput = std::async(std::launch::async,
                                    [this] { return openClipOutput(clipW, clipH, src.clip.depth, Picture{}.channels, first); });
        startReaders();
        if (outKind == FileKind::sequence)
            for (int k = 0; k < 3; ++k) threads.emplace_back([this] { writeFiles(); });
        Progress progress(framesToRender(o, src), !o.quiet, o.progressFile);
        renderAll(progress);
        finish(progress);
    }

private:
    const Options& o;
    EffectHost& fx;
    const Source& src;
    const volatile std::sig_atomic_t& stop;
    const std::string& inPath;
    const std::string& outPath;
    const FileKind outKind;
    Staging& staging;
    const Rate rate;
    const Pattern& outPattern;
    const std::vector<std::string>& temps;
    const std::string& clipTemp;
    const long first = o.frames ? o.frames->first : 0;
    const long last = o.frames ? o.frames->second : LONG_MAX;
    const int clipW = src.kind == FileKind::clip ? src.clip.w : 0, clipH = src.kind == FileKind::clip ? src.clip.h : 0;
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
        if (src.kind == FileKind::clip) threads.emplace_back([this] { readClip(); });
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
        if (outKind == FileKind::clip) {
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
        const OutputSource os = outputSourceOf(src.kind == FileKind::clip ? &src.clip : nullptr, depth, channels);
        const OutputSettings settings = chooseOutput(os, outPath, o.codec, o.pixFmt, o.quality);
        checkOutput(clipTemp, outPath, w, h, rate, depth, settings);
        const bool audio = src.kind == FileKind::clip && src.clip.audio && !o.noSound;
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
            interrupt::checkStop(stop);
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
            interrupt::checkStop(stop);
            out.info = std::move(cur->info);
            out.number = cur->number;
            if (outKind == FileKind::sequence) {
                out.target = frameName(outPattern, cur->number);
                const auto k = static_cast<std::size_t>(rendered);
                out.temp = src.kind == FileKind::sequence && k < temps.size() ? temps[k] : staging.add(out.target);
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
        if (rendered == 0 && src.kind == FileKind::clip)
            throw Failure("can't read " + inPath + ": no frames" +
                          (o.frames ? " from " + std::to_string(first) + " to " + std::to_string(last) + " (it has " +
                                          std::to_string(index) + ")"
                                    : std::string()));
        interrupt::checkStop(stop);
        if (writer) writer->finish();
        interrupt::checkStop(stop);
        progress.finish();
        staging.commit();
        if (!settingsLine.empty() && !o.quiet) std::fprintf(stderr, "%s\n", settingsLine.c_str());
    }
};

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
    writeFileChecked(staging.add(o.saveLook), o.saveLook, doc.data(), doc.size());
}

// The job; with a `plan`, only checks it and describes it (for the farm).
int renderJob(const Options& o, const volatile std::sig_atomic_t& stop, RenderPlan* plan) {
    const std::string& inPath = o.paths[0];
    const std::string& outPath = o.paths[1];
    const FileKind outKind = outputKind(outPath);
    if (o.quality && outKind != FileKind::clip) checkStillQuality(outPath, *o.quality);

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
            op.src = openSource(inPath, frameRange(o));
            if (op.src.kind == FileKind::still && outKind == FileKind::still) op.still = readStill(inPath, tell);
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
    if (src.kind == FileKind::still && outKind != FileKind::still)
        throw Failure(inPath + " is a still; name a still as the output too");
    if (src.kind != FileKind::still && outKind == FileKind::still)
        throw Failure(outPath + " is a single picture; name a sequence (shot.%04d.png) or a clip as the output");

    Staging staging(o.overwrite);
    protectInputs(staging, o);

    if (!o.saveLook.empty()) {
        if (plan) throw Failure("--save-look: the farm does not save looks; save it with brasswick render first");
        saveLook(o, fx, staging);
    }

    if (plan && src.kind == FileKind::still) {
        plan->still = true;
        return 0;
    }
    if (src.kind == FileKind::still) {
        renderStill(o, fx, stillColour ? *stillColour : ColourPipeline(o, colourOfSource(src, outPath)), opened.still, staging,
                    outPath, stop);
        leaveDone();
        return 0;
    }

    const Rate rate = o.fps ? *o.fps : (src.kind == FileKind::clip ? src.clip.rate : Rate{24, 1});
    Pattern outPattern;
    if (outKind == FileKind::sequence) parsePattern(outPath, outPattern);

    // Sequence targets are all known up front: check them before rendering.
    std::vector<std::string> temps;
    if (outKind == FileKind::sequence && src.kind == FileKind::sequence)
        for (long n : src.numbers) temps.push_back(staging.add(frameName(outPattern, n)));
    std::string clipTemp;
    if (outKind == FileKind::clip) clipTemp = staging.add(outPath);
    for (const std::string& line : src.held) std::fprintf(stderr, "brasswick: %s\n", line.c_str());
    if (plan) {
        *plan = {false, src.kind == FileKind::clip, outKind == FileKind::clip, src.numbers, src.clip, rate, fx.about(),
                 src.kind == FileKind::sequence ? src.firstFile() : std::string()};
        return 0;
    }

    FrameRun(o, fx, src, outKind, staging, rate, outPattern, temps, clipTemp, stop).run();
    leaveDone();
    return 0;
}

}  // namespace

RenderPlan planRender(const Options& o) {
    const volatile std::sig_atomic_t never = 0;
    RenderPlan plan;
    renderJob(o, never, &plan);
    return plan;
}

int runRender(const Options& o, const volatile std::sig_atomic_t& stop) { return renderJob(o, stop, nullptr); }

}  // namespace bwk::cli
