// brasswick.so opened as a frei0r host opens it, and a few frames to feed it.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <frei0r.h>
}

namespace bwk::frei0r::test {

// The plug-in's entry points, looked up by name.
struct Plugin {
    // Stays null when the library can't be opened, and the function pointers below stay null with
    // it, so a test has to check this before it calls through them.
    void* lib = nullptr;
    decltype(&f0r_init) init = nullptr;
    decltype(&f0r_get_plugin_info) pluginInfo = nullptr;
    decltype(&f0r_get_param_info) paramInfo = nullptr;
    decltype(&f0r_construct) construct = nullptr;
    decltype(&f0r_destruct) destruct = nullptr;
    decltype(&f0r_set_param_value) setValue = nullptr;
    decltype(&f0r_get_param_value) getValue = nullptr;
    decltype(&f0r_update) update = nullptr;
    decltype(&f0r_update2) update2 = nullptr;

    // Opens the library and runs f0r_init on the first call. The static local makes that happen
    // once even when several threads ask together, and they then share one read-only table.
    static const Plugin& get() {
        static const Plugin p = [] {
            Plugin q;
            // RTLD_NOW resolves the library's functions while it opens, so a missing symbol fails
            // here and not in the middle of a test.
            q.lib = ::dlopen(BWK_FREI0R_DIR "/brasswick.so", RTLD_NOW | RTLD_LOCAL);
            if (q.lib == nullptr) return q;
#define BWK_SYM(field, name) q.field = reinterpret_cast<decltype(q.field)>(::dlsym(q.lib, name))
            BWK_SYM(init, "f0r_init");
            BWK_SYM(pluginInfo, "f0r_get_plugin_info");
            BWK_SYM(paramInfo, "f0r_get_param_info");
            BWK_SYM(construct, "f0r_construct");
            BWK_SYM(destruct, "f0r_destruct");
            BWK_SYM(setValue, "f0r_set_param_value");
            BWK_SYM(getValue, "f0r_get_param_value");
            BWK_SYM(update, "f0r_update");
            BWK_SYM(update2, "f0r_update2");
#undef BWK_SYM
            q.init();
            return q;
        }();
        return p;
    }

    // The index of the parameter with this name, or -1.
    int indexOf(const std::string& name) const {
        f0r_plugin_info_t info{};
        pluginInfo(&info);
        for (int i = 0; i < info.num_params; ++i) {
            f0r_param_info_t p{};
            paramInfo(&p, i);
            if (name == p.name) return i;
        }
        return -1;
    }

    // frei0r takes a string parameter as the address of a char pointer, hence the mutable copy and
    // &text. The copy lives until setValue returns.
    void setString(f0r_instance_t inst, const std::string& name, const std::string& value) const {
        std::string copy = value;
        char* text = copy.data();
        setValue(inst, &text, indexOf(name));
    }
    // A number goes in as the address of a double on frei0r's 0-to-1 scale; callers convert from a
    // slider's own units first.
    void setNumber(f0r_instance_t inst, const std::string& name, double value) const {
        setValue(inst, &value, indexOf(name));
    }
};

// A picture with detail everywhere: ramps, a checker and a bright patch, so
// that blurs, grain and colour work all show.
inline std::vector<std::uint32_t> testFrame(int w, int h) {
    std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The max() keeps a frame one pixel wide from dividing by zero.
            const unsigned r = static_cast<unsigned>(255 * x / std::max(w - 1, 1));
            const unsigned g = static_cast<unsigned>(255 * y / std::max(h - 1, 1));
            const unsigned b = ((x / 7 + y / 5) % 2) ? 200u : 40u;
            // In a 96 x 64 frame the patch covers x 33 to 47 and y 22 to 31; in a very small one
            // it is empty.
            const bool patch = x > w / 3 && x < w / 2 && y > h / 3 && y < h / 2;
            const unsigned a = 255;
            const unsigned rr = patch ? 255 : r, gg = patch ? 250 : g, bb = patch ? 240 : b;
            // Red sits in the lowest byte, so on a little-endian machine the bytes lie in memory
            // as R, G, B, A.
            px[static_cast<std::size_t>(y) * w + x] = rr | (gg << 8) | (bb << 16) | (a << 24);
        }
    return px;
}

// The largest difference of one channel between two frames of bytes.
inline int maxDifference(const void* a, const void* b, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    int m = 0;
    for (std::size_t i = 0; i < bytes; ++i) m = std::max(m, std::abs(int(p[i]) - int(q[i])));
    return m;
}

// Collects what the code under test writes to stderr.
class StderrCapture {
public:
    // Swaps file descriptor 2 itself, so writes from the shared library are caught too. The flush
    // first sends older buffered text to the real stderr.
    StderrCapture() {
        std::fflush(stderr);
        // The name depends on the process alone, so one capture at a time may be live.
        path_ = (std::filesystem::temp_directory_path() / ("bwk-frei0r-stderr-" + std::to_string(::getpid()))).string();
        saved_ = ::dup(2);
        FILE* f = std::fopen(path_.c_str(), "w");
        ::dup2(::fileno(f), 2);
        std::fclose(f);
    }
    ~StderrCapture() { text(); }
    // The first call flushes, puts the real stderr back, reads the file and deletes it. saved_ =
    // -1 marks that as done, and later calls, the destructor's among them, return the kept text.
    std::string text() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
            std::ifstream in(path_);
            std::stringstream s;
            s << in.rdbuf();
            text_ = s.str();
            std::filesystem::remove(path_);
        }
        return text_;
    }

private:
    std::string path_, text_;
    int saved_ = -1;
};

}  // namespace bwk::frei0r::test
