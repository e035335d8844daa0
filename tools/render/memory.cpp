#include "tools/render/memory.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <malloc.h>

#include "tools/cli/interrupt.h"

namespace bwk::cli {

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

}  // namespace bwk::cli
