/*
 * The interface between the launcher and a point-of-sale engine library.
 *
 * An engine is an ELF shared object (still named "lumo.dll", "lite.dll" or what a "virtual:dll" line of
 * the lane's control files names) that exports some of the functions below with C linkage. The
 * launcher loads it, hands it the process and calls it back only through these functions.
 *
 * Start: PosInit2 is preferred; the engine runs its own loop inside the call and returns when it is
 * done. Otherwise PosInit returns the engine's main window handle (the launcher then runs the message
 * loop and offers every message to PosPreTranslateMessage first), LW_POSINIT_QUIET_STOP to end without
 * a message, or 0 when the engine could not start. Before either, PosControl receives the restart
 * buffer (command 1) and the launcher callback (command 2). PosClose is called once at exit, before
 * the library is unloaded.
 *
 * Target: x86-64 System V. Window handles are opaque pointer-wide words; the message numbers are the
 * historical ones (WM_QUIT 0x12, WM_KEYDOWN 0x100, WM_APP 0x8000, ...).
 */
#ifndef LAUNCHER_ENGINE_API_H_
#define LAUNCHER_ENGINE_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque window handle; 0 means none. */
typedef uintptr_t LwHandle;

/* A message of the launcher's loop. */
typedef struct LwMsg {
  LwHandle hwnd;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  uint32_t time;
  int32_t pt_x;
  int32_t pt_y;
} LwMsg;

/* A window object: the launcher's main window. The launcher makes one for a handle the engine hands
 * over (PosInit result, callback 3); an engine may also hand over an object of its own (callback 11,
 * or by writing the main-window pointer that PosInit2 receives), which must then live until PosClose. */
typedef struct LwWindow {
  uint32_t magic; /* LW_WINDOW_MAGIC */
  uint32_t flags; /* reserved, 0 */
  LwHandle handle;
} LwWindow;

#define LW_WINDOW_MAGIC 0x574E444Cu /* "LDNW" */

/* The launcher callback, registered with PosControl command 2. Parameters are pointer-wide. */
typedef int32_t (*LwLauncherCallback)(int32_t cmd, intptr_t p1, intptr_t p2);

/* Callback commands. */
#define LW_CB_QUIT 2           /* drop the pre-translate hook, post WM_QUIT(0) to the calling thread; 1 */
#define LW_CB_ATTACH_WINDOW 3  /* p1 = LwHandle: becomes the main window when there is none; 0 */
#define LW_CB_DELAYED_EXIT 4   /* p2 = ms: then the normal exit (exit handlers run); 1 */
#define LW_CB_QUICK_EXIT 5     /* p2 = ms: then an immediate exit (no handlers); 1 */
#define LW_CB_SET_FLAGS 10     /* p2 = flags; bit 0: a failed start shows no error dialog; 0 */
#define LW_CB_SET_MAIN_WINDOW 11 /* p1 = LwWindow*: becomes the main window; 0 */

/* PosControl commands. */
#define LW_CTL_RESTART_BUFFER 1 /* ptr = char[LW_RESTART_BUFFER_SIZE]: restart arguments, NUL-ended */
#define LW_CTL_CALLBACK 2       /* ptr = LwLauncherCallback, size 0 */
#define LW_CTL_FINAL_STATUS 39  /* ptr = int32_t, size 4, after a failed PosInit */
#define LW_CTL_MESSAGE1 40      /* ptr = char[LW_MESSAGE_BUFFER_SIZE], after a failed PosInit */
#define LW_CTL_MESSAGE2 41      /* ptr = char[LW_MESSAGE_BUFFER_SIZE], after a failed PosInit */

#define LW_RESTART_BUFFER_SIZE 2048
#define LW_MESSAGE_BUFFER_SIZE 2000

/* PosInit result meaning "stop without any message". */
#define LW_POSINIT_QUIET_STOP ((intptr_t)-2)

/* The exports. `reserved` is always 0; `cmdline` is the launcher's argument text (never null). */
typedef void (*LwPosInit2Fn)(int32_t reserved, const char* cmdline, LwWindow** main_window);
typedef intptr_t (*LwPosInitFn)(int32_t reserved, const char* cmdline, void* reserved2);
typedef void (*LwPosControlFn)(int32_t cmd, void* ptr, int32_t size);
typedef int32_t (*LwPosPreTranslateMessageFn)(LwMsg* msg);
typedef void (*LwPosCloseFn)(int32_t reserved);

#ifdef LW_ENGINE_DECLARE_EXPORTS
void PosInit2(int32_t reserved, const char* cmdline, LwWindow** main_window);
intptr_t PosInit(int32_t reserved, const char* cmdline, void* reserved2);
void PosControl(int32_t cmd, void* ptr, int32_t size);
int32_t PosPreTranslateMessage(LwMsg* msg);
void PosClose(int32_t reserved);
#endif

#ifdef __cplusplus
}
#endif

#endif /* LAUNCHER_ENGINE_API_H_ */
