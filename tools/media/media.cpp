#include "tools/media/media.h"
#include "tools/cli/text.h"
#include "engine/buf.h"
#include "tools/cli/options.h"
#include "tools/media/output_settings.h"
#include "tools/cli/interrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

namespace bwk::cli {

struct StillMetadata {
    OIIO::ParamValueList attribs;
};

namespace fs = std::filesystem;

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string readFromStart(int fd) {
    std::string text;
    char buf[4096];
    for (off_t off = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    return text;
}

std::string extensionOf(const std::string& path) {
    const std::string base = baseName(path);
    const auto dot = base.find_last_of('.');
    return (dot == std::string::npos || dot == 0) ? std::string() : base.substr(dot);
}

namespace {

// The attributes that describe the picture rather than its encoding.
bool carriedOver(const std::string& name) {
    static const char* const kPrefixes[] = {"Exif:", "GPS:", "IPTC:", "XMP"};
    static const char* const kNames[] = {"ICCProfile", "Orientation",      "DateTime", "Artist",
                                         "Copyright",  "ImageDescription", "Make",     "Model"};
    for (const char* p : kPrefixes)
        if (name.rfind(p, 0) == 0) return true;
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

bool isMovieFormat(const char* name) {
    return std::strstr(name, "FFmpeg") != nullptr || std::strstr(name, "ffmpeg") != nullptr;
}

Depth depthOf(OIIO::TypeDesc t) {
    switch (t.basetype) {
        case OIIO::TypeDesc::UINT8:
        case OIIO::TypeDesc::INT8: return Depth::u8;
        case OIIO::TypeDesc::HALF: return Depth::half;
        case OIIO::TypeDesc::FLOAT:
        case OIIO::TypeDesc::DOUBLE: return Depth::f32;
        default: return Depth::u16;
    }
}

OIIO::TypeDesc typeOf(Depth d) {
    switch (d) {
        case Depth::u8: return OIIO::TypeDesc::UINT8;
        case Depth::u16: return OIIO::TypeDesc::UINT16;
        case Depth::half: return OIIO::TypeDesc::HALF;
        case Depth::f32: return OIIO::TypeDesc::FLOAT;
    }
    return OIIO::TypeDesc::UINT8;
}

// The message of OpenImageIO's last failure, on one line.
std::string oiioMessage(const std::string& fromObject) {
    std::string m = fromObject.empty() ? OIIO::geterror() : fromObject;
    std::replace(m.begin(), m.end(), '\n', ' ');
    while (!m.empty() && m.back() == ' ') m.pop_back();
    return m.empty() ? std::string("unknown error") : m;
}

// The file an image writer writes through: each write checked and carried
// out whole, the first failure kept (and every later write refused), then
// fsync and close. Whatever does not finish is removed.
class CheckedFile final : public OIIO::Filesystem::IOProxy {
public:
    explicit CheckedFile(const std::string& path) : IOProxy(path, Write) {
        // Created where an interrupt can't slip in between its clean-up and
        // the exit (see tools/interrupt.h).
        interrupt::guarded([&] {
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd_ < 0) err_ = errno;
        });
    }
    ~CheckedFile() override { discard(); }
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    const char* proxytype() const override { return "brasswick-file"; }
    size_t write(const void* buf, size_t size) override {
        const std::size_t n = pwrite(buf, size, m_pos);
        m_pos += static_cast<int64_t>(n);
        return n;
    }
    size_t pwrite(const void* buf, size_t size, int64_t offset) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (err_ != 0 || offset < 0) {
            if (err_ == 0) err_ = EINVAL;
            return 0;
        }
        const auto* p = static_cast<const unsigned char*>(buf);
        std::size_t put = 0;
        while (put < size) {
            const ssize_t n = ::pwrite(fd_, p + put, size - put, static_cast<off_t>(offset) + static_cast<off_t>(put));
            if (n > 0) {
                put += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                err_ = n < 0 ? errno : EIO;
                break;
            }
        }
        size_ = std::max(size_, static_cast<std::size_t>(offset) + put);
        startWriteback();
        return put;
    }
    size_t read(void* buf, size_t size) override {
        const std::size_t n = pread(buf, size, m_pos);
        m_pos += static_cast<int64_t>(n);
        return n;
    }
    size_t pread(void* buf, size_t size, int64_t offset) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0 || offset < 0) return 0;
        const ssize_t n = ::pread(fd_, buf, size, offset);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    size_t size() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return size_;
    }
    int failure() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return err_;
    }
    // fsync and close; 0, or the first failure (the file then is removed).
    int finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) {
            if (err_ == 0 && ::fsync(fd_) != 0) err_ = errno;
            if (::close(fd_) != 0 && err_ == 0) err_ = errno;
            fd_ = -1;
            if (err_ == 0) done_ = true;
        }
        if (!done_) ::unlink(m_filename.c_str());  // gives the space back at once
        return err_;
    }
    void discard() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!done_) {
            ::unlink(m_filename.c_str());
            done_ = true;  // once
        }
    }

private:
    // With the lock held. The disk starts on what is written while the rest
    // is still being encoded, a few MiB at a time, so that the fsync at the
    // end waits for the last part only (a 4K float EXR is about 90 MB: its
    // fsync alone took 0.1 s). Only a hint: the fsync still decides.
    void startWriteback() {
#if defined(__linux__)
        constexpr std::size_t kStep = std::size_t{8} << 20;
        if (size_ < started_ + kStep) return;
        ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(size_ - started_),
                          SYNC_FILE_RANGE_WRITE);
        started_ = size_;
#endif
    }

    mutable std::mutex mutex_;
    int fd_ = -1;
    int err_ = 0;
    std::size_t size_ = 0;
    std::size_t started_ = 0;  // bytes below this are on their way to the disk
    bool done_ = false;
};

}  // namespace

bool isStillName(const std::string& path) {
    auto in = OIIO::ImageInput::create(path);
    if (in) return !isMovieFormat(in->format_name());
    OIIO::geterror();  // clear
    // A file that does not hold what its name says (text named .exr) is
    // still a picture by name, so that the image library words the problem.
    std::string ext = extensionOf(path);
    if (ext.empty()) return false;
    ext.erase(0, 1);
    ext = lower(ext);
    for (const auto& [format, extensions] : OIIO::get_extension_map())
        if (!isMovieFormat(format.c_str()) && std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
            return true;
    return false;
}

bool canWriteStill(const std::string& path) {
    auto out = OIIO::ImageOutput::create(path);
    if (!out) {
        OIIO::geterror();
        return false;
    }
    return !isMovieFormat(out->format_name());
}

// Holds back what the image libraries print on stderr by themselves (libpng
// prints its error before handing it to OpenImageIO, which reports it to us),
// so that a failure is one line of ours. Whatever else is printed meanwhile
// (a progress bar) is passed on afterwards. Standard error is one for the
// whole process, so readers reading at once share one holding file: the
// first in sets it up, each one out passes on what is complete so far
// (lines ended by a newline or a carriage return, libpng's dropped), the
// last one out puts standard error back.
class LibraryQuiet {
public:
    LibraryQuiet() {
        Shared& s = shared();
        const std::lock_guard<std::mutex> lock(s.mutex);
        if (s.users++ > 0 || s.saved >= 0) return;
        std::fflush(stderr);
        s.saved = ::dup(2);
        FILE* f = std::tmpfile();
        if (s.saved < 0 || f == nullptr) {
            if (f) std::fclose(f);
            if (s.saved >= 0) ::close(s.saved);
            s.saved = -1;
            return;
        }
        s.held = ::dup(::fileno(f));
        std::fclose(f);
        s.passed = 0;
        if (s.held >= 0) ::dup2(s.held, 2);
    }
    ~LibraryQuiet() {
        Shared& s = shared();
        const std::lock_guard<std::mutex> lock(s.mutex);
        const bool last = --s.users == 0;
        if (s.saved < 0) return;
        std::fflush(stderr);
        if (s.held >= 0) passOn(s, last);
        if (!last) return;
        if (s.held >= 0) {
            ::dup2(s.saved, 2);
            ::close(s.held);
            s.held = -1;
        }
        ::close(s.saved);
        s.saved = -1;
    }
    LibraryQuiet(const LibraryQuiet&) = delete;
    LibraryQuiet& operator=(const LibraryQuiet&) = delete;

private:
    struct Shared {
        std::mutex mutex;
        int users = 0;
        int saved = -1;  // the real standard error
        int held = -1;   // the holding file
        std::size_t passed = 0;  // bytes of it dealt with
    };
    static Shared& shared() {
        static Shared s;
        return s;
    }
    // What the holding file has past `passed`, up to its last line end (to
    // its end when `all`), goes to the real standard error.
    static void passOn(Shared& s, bool all) {
        std::string text = readFromStart(s.held);
        text.erase(0, std::min(s.passed, text.size()));
        std::size_t upTo = all ? text.size() : text.find_last_of("\r\n");
        if (upTo == std::string::npos) return;
        if (!all) ++upTo;
        std::string rest;
        for (std::size_t start = 0; start < upTo;) {
            auto end = text.find_first_of("\r\n", start);
            end = (end == std::string::npos || end >= upTo) ? upTo : end + 1;
            const std::string line = text.substr(start, end - start);
            if (line.rfind("libpng ", 0) != 0) rest += line;
            start = end;
        }
        s.passed += upTo;
        if (!rest.empty() && ::write(s.saved, rest.data(), rest.size()) < 0) {}
    }
};

Picture readStill(const std::string& path, const std::function<void(int, int)>& sized) {
    std::string ext = extensionOf(path);
    ext = lower(ext);
    std::unique_ptr<LibraryQuiet> quiet = ext == ".png" ? std::make_unique<LibraryQuiet>() : nullptr;
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
        // The reader takes a file it can't open for one in another format.
        const std::string library = oiioMessage("");
        if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0)
            throw Failure("can't read " + path + ": " + std::strerror(errno));
        throw Failure("can't read " + path + ": " + library);
    }
    const OIIO::ImageSpec& spec = in->spec();
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0 || spec.depth > 1)
        throw Failure("can't read " + path + ": not a 2D picture");
    // What the reading costs, counted before anything is allocated.
    if (const std::string big = pictureTooLarge(spec.width, spec.height, spec.nchannels, sizeof(float)); !big.empty())
        throw Failure("can't read " + path + ": " + big);
    if (sized) sized(spec.width, spec.height);
    const int nch = spec.nchannels;
    const int alpha = spec.alpha_channel >= 0 ? spec.alpha_channel : (nch == 4 || nch == 2 ? nch - 1 : -1);
    // RGB or RGBA in that order goes straight into the picture's rows; any
    // other arrangement is read whole and then sorted.
    const bool direct = (nch == 3 && alpha < 0) || (nch == 4 && alpha == 3);
    Picture pic;
    std::vector<float> raw;
    if (direct) {
        pic.w = spec.width;
        pic.h = spec.height;
        // Alpha 1 where the file has none; filled on every core, which also
        // brings the picture's memory in there rather than on this thread.
        pic.px.resize(static_cast<std::size_t>(pic.w) * static_cast<std::size_t>(pic.h) * 4);
        parallelRows(pic.h, [&](int y) { std::fill_n(pic.row(y), static_cast<std::size_t>(pic.w) * 4, 1.0f); });
    } else {
        pic.resize(spec.width, spec.height);
        raw.resize(static_cast<std::size_t>(spec.width) * spec.height * nch);
    }
    {
        const bool ok = direct ? in->read_image(0, 0, 0, nch, OIIO::TypeDesc::FLOAT, pic.px.data(), 4 * sizeof(float))
                               : in->read_image(0, 0, 0, nch, OIIO::TypeDesc::FLOAT, raw.data());
        // A reader may fill what it could not read (a truncated JPEG comes
        // back grey) and only leave its complaint behind.
        const std::string err = in->geterror();
        if (!ok || !err.empty()) throw Failure("can't read " + path + ": " + oiioMessage(err));
    }

    pic.depth = depthOf(spec.format);
    if (const int bits = spec.get_int_attribute("oiio:BitsPerSample", 0); bits == 10 || bits == 12)
        pic.bits = bits;
    auto meta = std::make_shared<StillMetadata>();
    for (const OIIO::ParamValue& a : spec.extra_attribs)
        if (carriedOver(a.name().string())) meta->attribs.push_back(a);
    if (!meta->attribs.empty()) pic.meta = meta;
    pic.channels = alpha >= 0 ? 4 : 3;
    if (direct) return pic;
    const std::size_t n = static_cast<std::size_t>(spec.width) * spec.height;
    for (std::size_t i = 0; i < n; ++i) {
        const float* s = &raw[i * nch];
        float* d = &pic.px[i * 4];
        if (nch >= 3) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        } else {
            d[0] = d[1] = d[2] = s[0];
        }
        d[3] = alpha >= 0 ? s[alpha] : 1.0f;
    }
    return pic;
}

namespace {
// The scale of `format` that holds `quality`, else a Failure saying why not.
const StillQuality& checkedStillQuality(const std::string& format, const std::string& formatFrom, int quality) {
    const StillQuality* q = stillQualityOf(format);
    if (q == nullptr) {
        std::string ext = extensionOf(formatFrom);
        throw Failure("--quality: " + (ext.empty() ? formatFrom : lower(ext)) +
                      " pictures have no quality setting; it sets PNG compression, JPEG quality and OpenEXR zip "
                      "compression");
    }
    if (quality < q->lo || quality > q->hi)
        throw Failure("--quality " + std::to_string(quality) + ": " + q->name + " takes " + q->scale);
    return *q;
}
}  // namespace

void checkStillQuality(const std::string& formatFrom, int quality) {
    auto out = OIIO::ImageOutput::create(formatFrom);
    if (!out) throw Failure("can't write " + formatFrom + ": " + oiioMessage(""));
    checkedStillQuality(out->format_name(), formatFrom, quality);
}

namespace {

// The picture's spec for writer `out`: alpha where the format has it, float
// depth kept where the format has floats (16 bits where it has none), the
// metadata carried over, 10- and 12-bit samples kept packed, and --quality
// in the format's own setting.
OIIO::ImageSpec stillSpec(const OIIO::ImageOutput& out, const Picture& pic, const std::string& formatFrom,
                          std::optional<int> quality) {
    const int nch = (pic.channels == 4 && out.supports("alpha")) ? 4 : 3;
    const std::string fmt = out.format_name();
    Depth depth = pic.depth;
    if (depth == Depth::half || depth == Depth::f32) {
        static const char* const kFloatFormats[] = {"openexr", "tiff", "dpx", "hdr", "fits", "pfm"};
        if (std::none_of(std::begin(kFloatFormats), std::end(kFloatFormats), [&](const char* f) { return fmt == f; }))
            depth = Depth::u16;
    }
    OIIO::ImageSpec spec(pic.w, pic.h, nch, typeOf(depth));
    if (nch == 4) spec.alpha_channel = 3;
    if (pic.meta)
        for (const OIIO::ParamValue& a : pic.meta->attribs) spec.extra_attribs.push_back(a);
    if (!pic.colourSpace.empty() && fmt == "openexr") spec.attribute("colorSpace", pic.colourSpace);
    if (pic.bits > 0 && depth == Depth::u16 && (fmt == "dpx" || fmt == "tiff"))
        spec.attribute("oiio:BitsPerSample", pic.bits);
    if (quality) {
        const std::string f = checkedStillQuality(fmt, formatFrom, *quality).format;
        if (f == "png") spec.attribute("png:compressionLevel", *quality);
        else if (f == "jpeg") spec.attribute("Compression", "jpeg:" + std::to_string(*quality));
        else spec.attribute("compression", "zip:" + std::to_string(*quality));
    }
    return spec;
}

// Whether the writer's bytes go through our own file proxy, so that no
// library writes (or fails to write, or exits on a failed write) into the
// file by itself: every write is checked, and the first failure stops the
// writing and is the one reported. The TIFF writer puts Exif tags in a
// directory of their own, and through a proxy it leaves the picture's
// directory without its size (the file then can't be opened, though every
// call succeeded): with Exif tags it writes the file itself, and the file
// is read back afterwards.
bool throughProxy(const OIIO::ImageOutput& out, const Picture& pic) {
    const bool exifInTiff =
        std::string(out.format_name()) == "tiff" && pic.meta &&
        std::any_of(pic.meta->attribs.begin(), pic.meta->attribs.end(),
                    [](const OIIO::ParamValue& a) { return a.name().string().rfind("Exif:", 0) == 0; });
    return out.supports("ioproxy") != 0 && !exifInTiff;
}

// The pixels through the opened writer, in the values it took up.
bool writePixels(OIIO::ImageOutput& out, const Picture& pic, int nch) {
    // What the writer took up (an OpenEXR writer asked for 16-bit integers holds halves).
    const OIIO::ImageSpec& native = out.spec();
    if (native.format == OIIO::TypeDesc::UINT8 || native.format == OIIO::TypeDesc::UINT16) {
        // The writer would convert the floats to its integers row by row on
        // this one thread (for a 1080p JPEG several times its encoding); the
        // library's same conversion runs here on every core first. (Half
        // floats are left to the writer: OpenEXR rounds them its own way.)
        const std::size_t rowBytes = static_cast<std::size_t>(pic.w) * nch * native.format.size();
        std::vector<unsigned char> values(rowBytes * static_cast<std::size_t>(pic.h));
        parallelRows(pic.h, [&](int y) {
            OIIO::convert_image(nch, pic.w, 1, 1, pic.row(y), OIIO::TypeDesc::FLOAT, 4 * sizeof(float), OIIO::AutoStride,
                                OIIO::AutoStride, values.data() + static_cast<std::size_t>(y) * rowBytes, native.format,
                                OIIO::AutoStride, OIIO::AutoStride, OIIO::AutoStride);
        });
        return out.write_image(native.format, values.data());
    }
    if (nch == 4) return out.write_image(OIIO::TypeDesc::FLOAT, pic.px.data());
    // Three channels out of the RGBA rows.
    return out.write_image(OIIO::TypeDesc::FLOAT, pic.px.data(), 4 * sizeof(float));
}

// The file is taken as written only once it is on the disk and opens as a
// picture of its size; one the writer wrote by itself is not trusted to
// have reported a failed write, and must read back whole.
void checkWritten(const std::string& path, const std::string& formatFrom, const Picture& pic, int nch,
                  CheckedFile* file) {
    if (file) {
        if (const int err = file->finish(); err != 0) throw Failure("can't write " + formatFrom + ": " + std::strerror(err));
        auto back = OIIO::ImageInput::open(path);
        const bool opens = back && back->spec().width == pic.w && back->spec().height == pic.h;
        if (!opens) {
            const std::string why = back ? "it opens at another size" : oiioMessage("");
            ::unlink(path.c_str());
            throw Failure("can't write " + formatFrom + ": the file written doesn't open: " + why);
        }
        return;
    }
    syncFile(path, formatFrom);
    auto back = OIIO::ImageInput::open(path);
    std::vector<float> row(static_cast<std::size_t>(pic.w) * nch);
    bool whole = back && back->spec().width == pic.w && back->spec().height == pic.h;
    for (int y = 0; whole && y < pic.h; ++y)
        whole = back->read_scanline(y, 0, OIIO::TypeDesc::FLOAT, row.data()) && back->geterror().empty();
    if (!whole) throw Failure("can't write " + formatFrom + ": the file written doesn't read back whole");
}

}  // namespace

void writeStill(const std::string& path, const std::string& formatFrom, const Picture& pic,
                std::optional<int> quality) {
    auto out = OIIO::ImageOutput::create(formatFrom);
    if (!out) throw Failure("can't write " + formatFrom + ": " + oiioMessage(""));
    OIIO::ImageSpec spec = stillSpec(*out, pic, formatFrom, quality);
    const int nch = spec.nchannels;
    std::unique_ptr<CheckedFile> file;
    if (throughProxy(*out, pic)) {
        file = std::make_unique<CheckedFile>(path);
        if (file->failure() != 0) throw Failure("can't write " + formatFrom + ": " + std::strerror(file->failure()));
        void* proxy = file.get();
        spec.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
    }
    // The writer goes before the file it writes through, however this ends.
    struct WriterFirst {
        std::unique_ptr<OIIO::ImageOutput>& out;
        ~WriterFirst() { out.reset(); }
    } writerFirst{out};
    // A failure of the file itself says more than the library's word for it.
    const auto fail = [&](const std::string& libraryMessage) {
        const int err = file ? file->failure() : 0;
        if (file) file->discard();
        throw Failure("can't write " + formatFrom + ": " + (err != 0 ? std::string(std::strerror(err)) : libraryMessage));
    };
    // A writer without our file creates it itself, here.
    bool opened = false;
    interrupt::guarded([&] { opened = out->open(path, spec); });
    if (!opened) fail(oiioMessage(out->geterror()));
    if (!writePixels(*out, pic, nch)) {
        const std::string m = oiioMessage(out->geterror());
        out->close();
        fail(m);
    }
    if (!out->close()) fail(oiioMessage(out->geterror()));
    out.reset();
    checkWritten(path, formatFrom, pic, nch, file.get());
}

void writeFileChecked(const std::string& path, const std::string& target, const void* bytes, std::size_t size) {
    CheckedFile file(path);
    file.write(bytes, size);  // refused at once when the file could not be made
    if (const int err = file.finish(); err != 0) throw Failure("can't write " + target + ": " + std::strerror(err));
}

void writeFile(const std::string& path, const std::string& text, mode_t mode, bool durable) {
    const std::string temp = path + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw Failure("can't write " + path + ": " + std::strerror(errno));
    std::size_t put = 0;
    while (put < text.size()) {
        const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw Failure("can't write " + path + ": " + std::strerror(err));
        }
        put += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0 || (durable && ::fsync(fd) != 0) || ::close(fd) != 0 ||
        ::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw Failure("can't write " + path + ": " + std::strerror(err));
    }
    if (durable) {
        const auto slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = dir >= 0 && ::fsync(dir) == 0;
        const int err = errno;
        if (dir >= 0) ::close(dir);
        if (!synced) throw Failure("can't write " + path + ": " + std::strerror(err));
    }
}

void syncFile(const std::string& path, const std::string& target) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("can't write " + target + ": " + std::strerror(errno));
    int err = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) throw Failure("can't write " + target + ": " + std::strerror(err));
}

Picture resizePicture(const Picture& pic, int w, int h) {
    OIIO::ImageSpec srcSpec(pic.w, pic.h, 4, OIIO::TypeDesc::FLOAT);
    OIIO::ImageBuf src(srcSpec, const_cast<float*>(pic.px.data()));
    OIIO::ImageBuf dst(OIIO::ImageSpec(w, h, 4, OIIO::TypeDesc::FLOAT));
    if (!OIIO::ImageBufAlgo::resize(dst, src)) throw Failure("can't resize: " + oiioMessage(dst.geterror()));
    Picture out;
    out.resize(w, h);
    out.channels = pic.channels;
    out.depth = pic.depth;
    if (!dst.get_pixels(OIIO::ROI(0, w, 0, h, 0, 1, 0, 4), OIIO::TypeDesc::FLOAT, out.px.data()))
        throw Failure("can't resize: " + oiioMessage(dst.geterror()));
    return out;
}

bool parsePattern(const std::string& path, Pattern& out) {
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = path.substr(dir.size());
    // printf style: %d or %0Nd
    if (const auto pct = name.find('%'); pct != std::string::npos) {
        std::size_t k = pct + 1;
        int pad = 0;
        if (k < name.size() && name[k] == '0') {
            ++k;
            while (k < name.size() && name[k] >= '0' && name[k] <= '9') pad = pad * 10 + (name[k++] - '0');
            if (pad < 1 || pad > 12) return false;
        }
        if (k >= name.size() || name[k] != 'd') return false;
        out = {dir, name.substr(0, pct), name.substr(k + 1), pad};
        return out.suffix.find('%') == std::string::npos && out.suffix.find('#') == std::string::npos;
    }
    if (const auto hash = name.find('#'); hash != std::string::npos) {
        std::size_t k = hash;
        while (k < name.size() && name[k] == '#') ++k;
        const int pad = static_cast<int>(k - hash);
        if (pad > 12) return false;
        out = {dir, name.substr(0, hash), name.substr(k), pad == 1 ? 0 : pad};
        return out.suffix.find('#') == std::string::npos;
    }
    return false;
}

std::string frameName(const Pattern& p, long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    if (static_cast<int>(digits.size()) < p.pad) digits.insert(0, static_cast<std::size_t>(p.pad) - digits.size(), '0');
    return p.dir + p.prefix + (n < 0 ? "-" : "") + digits + p.suffix;
}

std::optional<long> frameNumberIn(const Pattern& p, const std::string& name) {
    if (name.size() <= p.prefix.size() + p.suffix.size()) return std::nullopt;
    if (name.compare(0, p.prefix.size(), p.prefix) != 0) return std::nullopt;
    if (name.compare(name.size() - p.suffix.size(), p.suffix.size(), p.suffix) != 0) return std::nullopt;
    const std::string digits = name.substr(p.prefix.size(), name.size() - p.prefix.size() - p.suffix.size());
    const bool neg = digits[0] == '-';
    const std::string body = neg ? digits.substr(1) : digits;
    if (body.empty() || body.size() > 12 ||
        !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Padded patterns take exactly their width, or more digits without a leading zero.
    if (p.pad > 0 && static_cast<int>(body.size()) < p.pad) return std::nullopt;
    if (static_cast<int>(body.size()) > std::max(p.pad, 1) && body[0] == '0') return std::nullopt;
    const long n = std::stol(body);
    return neg ? -n : n;
}

std::vector<long> listFrames(const Pattern& p) {
    std::vector<long> frames;
    std::error_code ec;
    const fs::path dir = p.dir.empty() ? fs::path(".") : fs::path(p.dir);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (const auto n = frameNumberIn(p, it->path().filename().string())) frames.push_back(*n);
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

namespace {

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::string readLimited(const std::string& path, std::size_t limit, const std::string& option) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("can't read " + path + ": " + std::strerror(errno));
    std::string text;
    char buf[65536];
    int err = 0;
    while (text.size() <= limit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else {
            if (n < 0) err = errno;
            break;
        }
    }
    ::close(fd);
    if (err != 0) throw Failure("can't read " + path + ": " + std::strerror(err));
    if (text.size() > limit)
        throw Failure("can't read " + path + ": " + option + " takes files of up to " + mib(limit) + " and this one is larger");
    return text;
}

void checkFileSize(const std::string& path, std::size_t limit, const std::string& option) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // the reader words a missing file
    if (!S_ISREG(st.st_mode)) throw Failure("can't read " + path + ": " + option + " takes a file, and this is not one");
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        throw Failure("can't read " + path + ": " + option + " takes files of up to " + mib(limit) + " and this one is " +
                      mib(static_cast<std::size_t>(st.st_size)));
}

std::string fileProblem(const std::string& path, std::size_t limit) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (S_ISFIFO(st.st_mode)) return "it is a pipe, not a file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a file";
    if (!S_ISREG(st.st_mode)) return "it is not a file";
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return "it is " + mib(static_cast<std::size_t>(st.st_size)) + "; up to " + mib(limit) + " are taken";
    // Whether it opens for reading (permissions), without blocking on anything.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return {};
}

namespace {

// The path with its links, "." and ".." resolved: the whole path where it
// exists, else its folder's and the name; as given where not even the folder
// resolves.
std::string resolvedPath(const std::string& path) {
    if (char* r = ::realpath(path.c_str(), nullptr)) {
        std::string out = r;
        std::free(r);
        return out;
    }
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char* r = ::realpath(dir.c_str(), nullptr);
    if (r == nullptr) return path;
    std::string out = r;
    std::free(r);
    return out + (out.back() == '/' ? "" : "/") + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

void protectInputs(Staging& staging, const Options& o) {
    std::vector<std::string> inputs = {colourConfigFile(o)};  // $OCIO too
    for (const GivenOption& g : o.given)
        if (g.value && namesInput(g.name)) inputs.push_back(*g.value);
    if ((o.command == "render" || o.command == "sheet") && !o.paths.empty()) {
        Pattern p;
        if (parsePattern(o.paths[0], p)) staging.protectSequence(p);
        inputs.push_back(o.paths[0]);
    }
    for (const std::string& input : inputs)
        if (!input.empty()) staging.protect(input);
}

Staging::~Staging() { discard(); }

void Staging::protect(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) inputs_.emplace_back(st.st_dev, st.st_ino);
    inputPaths_.push_back(resolvedPath(path));
}

void Staging::protectSequence(const Pattern& p) {
    for (long n : listFrames(p)) protect(frameName(p, n));
    Pattern r = p;
    r.dir = resolvedPath(p.dir.empty() ? "." : p.dir);
    if (r.dir.empty() || r.dir.back() != '/') r.dir += '/';
    sequences_.push_back(r);
}

std::string Staging::add(const std::string& target) {
    // An input by what the file is (where the target exists) or by its name
    // with every link resolved: a file, or any frame name of a sequence.
    const std::string resolved = resolvedPath(target);
    const auto slashAt = resolved.find_last_of('/');
    const std::string resolvedDir = resolved.substr(0, slashAt + 1);
    bool input = std::find(inputPaths_.begin(), inputPaths_.end(), resolved) != inputPaths_.end();
    for (const Pattern& p : sequences_)
        input = input || (p.dir == resolvedDir && frameNumberIn(p, resolved.substr(slashAt + 1)));
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    for (const auto& [dev, ino] : inputs_) input = input || (exists && st.st_dev == dev && st.st_ino == ino);
    if (input) throw Failure(target + " is an input; brasswick never writes its input");
    if (exists) {
        if (S_ISDIR(st.st_mode)) throw Failure(target + " is a folder");
        if (!overwrite_) throw Failure(target + " exists; add --overwrite to replace it");
    }
    for (const Entry& e : entries_)
        if (e.target == target) throw Failure(target + " would be written twice");
    const auto slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = target.substr(dir.size());
    if (!dir.empty()) {
        struct stat ds {};
        if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
            throw Failure("can't write " + target + ": no folder " + dir);
    }
    long nameMax = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0) nameMax = 255;
    const std::string temp =
        dir + tempName(base, std::to_string(::getpid()) + "-" + std::to_string(entries_.size()), static_cast<std::size_t>(nameMax));
    entries_.push_back({target, temp});
    interrupt::addTemp(temp);
    return temp;
}

std::string tempName(const std::string& base, const std::string& tag, std::size_t nameMax) {
    const std::string ext = extensionOf(base);
    std::string stem = base.substr(0, base.size() - ext.size());
    // Hidden, beside the target (same file system, so the rename is atomic),
    // keeping the extension that names the format; the stem gives way when
    // the whole would pass the file system's limit on a name.
    const std::size_t fixed = 1 + 5 + tag.size() + ext.size();  // "." ".part" tag ext
    if (fixed + stem.size() > nameMax) {
        std::size_t keep = nameMax > fixed ? nameMax - fixed : 0;
        // Never cut inside a UTF-8 character.
        while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
        stem.resize(std::min(keep, stem.size()));
    }
    return "." + stem + ".part" + tag + ext;
}

void Staging::commit() {
    // An interrupt waits for the files to be in place, or for them all to be taken back.
    interrupt::guarded([&] { commitNow(); });
}

void Staging::commitNow() {
    // Every target is checked before the first one is moved, so that a
    // clash found here leaves nothing half-committed.
    if (!overwrite_)
        for (const Entry& e : entries_) {
            struct stat st {};
            if (::lstat(e.target.c_str(), &st) == 0) throw Failure(e.target + " exists; add --overwrite to replace it");
        }
    std::vector<std::string> moved;
    for (const Entry& e : entries_) {
        const std::string problem = moveIntoPlace(e);
        if (problem.empty()) {
            moved.push_back(e.target);
            continue;
        }
        // A file that appeared meanwhile: the frames this run linked in are
        // taken back, so that all or nothing of the run is in place.
        if (!overwrite_) {
            std::size_t kept = 0;
            for (std::size_t k = 0; k < moved.size(); ++k) {
                // Only a target that is still the temporary file's other name.
                struct stat t {}, m {};
                const Entry& done = entries_[k];
                const bool ours = ::lstat(done.temp.c_str(), &t) == 0 && ::lstat(done.target.c_str(), &m) == 0 &&
                                  t.st_dev == m.st_dev && t.st_ino == m.st_ino;
                if (!ours || ::unlink(done.target.c_str()) != 0) moved[kept++] = moved[k];
            }
            moved.resize(kept);
        }
        std::string m = problem;
        if (!moved.empty())
            m += moved.size() == 1 ? "; " + moved[0] + " is already in place"
                                   : "; " + std::to_string(moved.size()) + " files are already in place (" + moved.front() +
                                         " to " + moved.back() + ")";
        else if (entries_.size() > 1)
            m += "; nothing was moved into place";
        throw Failure(m);
    }
    // The temporary names of linked files go only now that all are in place.
    for (const Entry& e : entries_) {
        ::unlink(e.temp.c_str());
        interrupt::forgetTemp(e.temp);
    }
    // The renames on the disk (and on a shared file system, on the server)
    // before the output is said to be written: each target's folder synced.
    std::vector<std::string> folders;
    for (const Entry& e : entries_) {
        const auto slash = e.target.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : e.target.substr(0, slash);
        if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
    }
    for (const std::string& dir : folders) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = fd >= 0 && (::fsync(fd) == 0 || errno == EINVAL);  // EINVAL: nothing to sync there
        const int err = errno;
        if (fd >= 0) ::close(fd);
        if (!synced)
            throw Failure("can't sync the folder " + dir + " after moving " + entries_.front().target +
                          " into place: " + std::strerror(err));
    }
    if (!entries_.empty()) interrupt::say("interrupted once the output was in place");
    entries_.clear();
}

std::string Staging::moveIntoPlace(const Entry& e) {
    if (overwrite_) {
        if (::rename(e.temp.c_str(), e.target.c_str()) != 0)
            return "can't move " + e.target + " into place: " + std::strerror(errno);
        return {};
    }
    // Without --overwrite, link() refuses to replace a file that appeared meanwhile.
    if (::link(e.temp.c_str(), e.target.c_str()) == 0) return {};
    const int err = errno;
    if (err == EEXIST) return e.target + " exists; add --overwrite to replace it";
    // File systems without hard links: check, then rename.
    struct stat st {};
    if (::lstat(e.target.c_str(), &st) == 0) return e.target + " exists; add --overwrite to replace it";
    if (::rename(e.temp.c_str(), e.target.c_str()) != 0)
        return "can't move " + e.target + " into place: " + std::strerror(errno);
    return {};
}

void Staging::discard() {
    for (const Entry& e : entries_) {
        ::unlink(e.temp.c_str());
        interrupt::forgetTemp(e.temp);
    }
    entries_.clear();
}

}  // namespace bwk::cli
