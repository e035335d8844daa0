// The host's stand-ins for the clipboard and the chooser. The installed hooks
// are the only state of the desktop services; they are copied under a lock
// and called outside it.
#include "platform/desktop_hooks.h"

#include <cstring>
#include <mutex>

#include "platform/desktop_internal.h"

namespace {

std::mutex hooksLock;
BwkDesktopHooks hooks{};

BwkDesktopHooks installed() {
    std::lock_guard<std::mutex> lock(hooksLock);
    return hooks;
}

std::string answer(const char* bytes, std::size_t size) {
    if (bytes == nullptr) return {};
    return std::string(bytes, size);
}

}  // namespace

extern "C" void bwkSetDesktopHooks(const BwkDesktopHooks* h) {
    std::lock_guard<std::mutex> lock(hooksLock);
    hooks = h != nullptr ? *h : BwkDesktopHooks{};
}

namespace bwk::desktop {

bool hookedClipboardText(std::string& text) {
    const BwkDesktopHooks h = installed();
    if (h.clipboardText == nullptr) return false;
    const char* bytes = nullptr;
    std::size_t size = 0;
    if (h.clipboardText(h.user, &bytes, &size) == 0) {
        text.clear();
        return true;
    }
    text = answer(bytes, size);
    text.resize(std::strlen(text.c_str()));  // up to the first NUL, as the desktop gives it
    return true;
}

bool clipboardHooked() { return installed().clipboardText != nullptr; }
bool chooserHooked() { return installed().chooseCube != nullptr; }

bool hookedChooseCube(bool& chosen, std::string& path) {
    const BwkDesktopHooks h = installed();
    if (h.chooseCube == nullptr) return false;
    const char* bytes = nullptr;
    std::size_t size = 0;
    chosen = false;
    if (h.chooseCube(h.user, &bytes, &size) != 0 && bytes != nullptr && size > 0) {
        path = answer(bytes, size);
        chosen = true;
    }
    return true;
}

}  // namespace bwk::desktop
