// The modal page dialog: a window whose whole client area is a web page, driven by logic that lives
// above the platform (the launcher's wizard). The backend owns the window, the browser and the loop;
// the logic owns the protocol. They meet through two interfaces: PageWindow (what the logic may ask of
// the window) and PageDialogClient (what the window tells the logic).
//
// Messages for the dialog (WM_APP+1, WM_APP+2, WM_CLOSE, WM_COMMAND and the timer) travel through the
// user-interface thread's message queue with the dialog's handle, so any thread may post them; the
// backend's modal loop hands them to the dialog and keeps every other message for the loop that runs
// after it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/message_queue.h"
#include "platform/types.h"

namespace plat {

struct PageRequest;

// How a call into the page's script ended.
enum class PageCallOutcome {
  kValue,          // the function returned text (undefined counts as the empty text)
  kNoDocument,     // no document is loaded
  kNoFunction,     // the page has no function of that name, or the document may not be called
  kScriptError,    // the function threw
  kUnconvertible,  // the function returned null (or something without a text form)
};

struct PageCallResult {
  PageCallOutcome outcome = PageCallOutcome::kNoDocument;
  std::string text;
};

// The document the browser holds now.
enum class PageDocument {
  kNone,     // nothing loaded (loading, or a failed load)
  kOurs,     // from the trusted origin, or the inline document the launcher wrote itself
  kForeign,  // anything else: never called, its answers never read
};

// The window side. Main (user-interface) thread only.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Starts timer 1, or changes its period. Each tick reaches the client as WM_TIMER.
  virtual void StartTimer(i32 period_ms) = 0;
  virtual PageDocument Document() = 0;
  // Calls a script function with one string. `done` runs later on this thread (never inside this
  // call), and not at all when the window has gone by then.
  virtual void CallFunction(const std::string& name, const std::string& argument,
                            std::function<void(const PageCallResult&)> done) = 0;
  // Runs `fn` once after `ms` on this thread, unless the window has gone.
  virtual void After(i32 ms, std::function<void()> fn) = 0;
  // The folder picker owned by the dialog: no initial folder, local folders only, the current folder
  // untouched. False when cancelled.
  virtual bool PickFolder(std::string* path) = 0;
  // A notice that does not stop the dialog.
  virtual void ShowNotice(const std::string& text) = 0;
  // Ends the modal loop with `result` (1 exit command, 2 cancel).
  virtual void EndDialog(i32 result) = 0;
};

// The logic side. Main thread only.
class PageDialogClient {
 public:
  virtual ~PageDialogClient() = default;
  // What to show: url, caption, inline parts, trusted origin.
  virtual const PageRequest& Request() const = 0;
  // The handle its posted messages carry (unique in the process).
  virtual uintptr_t Handle() const = 0;
  // The window exists and has started loading the page; `window` stays valid until OnDestroy.
  virtual void OnInitDialog(PageWindow* window) = 0;
  // A message posted to the dialog, or a tick of timer 1 (WM_TIMER). WM_CLOSE never comes here: the
  // backend asks OnCloseRequest and ends the dialog with 2 when it agrees.
  virtual void OnMessage(const Message& msg) = 0;
  // WM_CLOSE or the close box. False keeps the window open; the client posts WM_CLOSE again once it
  // may close.
  virtual bool OnCloseRequest() { return true; }
  virtual void OnDestroy() = 0;
  // For backends that show no page: the close value the page would have left.
  virtual void SetCloseValue(i32 value) = 0;
};

// Handles of page dialogs carry this tag, so that a loop can tell a late message for a dialog that
// has ended from a message for the application.
inline constexpr uintptr_t kPageDialogHandleTag = 0x7A6E0000u;
inline constexpr uintptr_t kPageDialogHandleMask = 0xFFFF0000u;
inline bool IsPageDialogHandle(uintptr_t h) { return (h & kPageDialogHandleMask) == kPageDialogHandleTag; }
// A new handle for a page dialog.
uintptr_t NewPageDialogHandle();

// The modal loop's share of the calling thread's queue: takes every message there is; messages for
// `client` go to it (WM_CLOSE ends the dialog through `window`), messages for other page dialogs are
// dropped, and the rest are kept in `held` for the loop after the dialog.
void DispatchPageDialogMessages(PageDialogClient& client, PageWindow& window, std::vector<Message>* held);
// Puts the held messages back on the calling thread's queue, in order.
void RepostHeldMessages(const std::vector<Message>& held);
// Drops every queued message of the calling thread that is meant for the page dialog `handle`.
void DropPageDialogMessages(uintptr_t handle);

}  // namespace plat
