/* Lets a host answer the clipboard and the .cube chooser itself instead of
 * the desktop: the in-process host and the tests call bwkSetDesktopHooks
 * directly, a host that loads the effect module finds it by name
 * ("bwkSetDesktopHooks", C linkage, exported by the module).
 *
 * Plain C, so any host can include it. */
#ifndef BWK_DESKTOP_HOOKS_H
#define BWK_DESKTOP_HOOKS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A hook returns nonzero and sets *bytes / *size to answer, or returns 0 for
 * "no text on the clipboard" / "the user cancelled". The bytes are copied as
 * soon as the hook returns, so they only need to live until then; *bytes may
 * stay NULL when *size is 0. A hook may be called from any thread that runs
 * an effect command. */
typedef int (*BwkDesktopHook)(void* user, const char** bytes, size_t* size);

typedef struct BwkDesktopHooks {
    void* user;                   /* passed back to both hooks, owned by the host */
    BwkDesktopHook clipboardText; /* NULL: the desktop's clipboard */
    BwkDesktopHook chooseCube;    /* NULL: the desktop's file chooser */
} BwkDesktopHooks;

#if defined(__GNUC__)
#define BWK_DESKTOP_EXPORT __attribute__((visibility("default")))
#else
#define BWK_DESKTOP_EXPORT
#endif

/* Installs a copy of *hooks for every later call; NULL goes back to the
 * desktop for both. `user` must stay valid while the hooks are installed. */
BWK_DESKTOP_EXPORT void bwkSetDesktopHooks(const BwkDesktopHooks* hooks);

/* The type to look the function up with dlsym. */
typedef void (*BwkSetDesktopHooksFn)(const BwkDesktopHooks* hooks);

#ifdef __cplusplus
}
#endif

#endif
