// Records what the user did in a dialog: the owner registers the dialog and chosen controls under tags
// and hands every message of its loop to Record; messages of interest addressed to a registered window
// become "FLOM" records embedded in the recorder's "FLOD" record:
//   100 tag, 110 message, 111 wParam (when not 0), 112 lParam (when not 0), 113 time,
//   120 the window's text (keyboard messages, when it has text), 121 its check state (button-up
//   messages, when not 0).
// A control that hides its text (a password field) never gives its text (120) nor the typed key
// (111): the record is a diagnostic that is sent and written like any other.
//
// Thread safety: a recorder belongs to the thread that runs the dialog's loop.
#pragma once

#include <string>
#include <unordered_map>

#include "platform/message_queue.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

// What the recorder asks of the dialog's controls, by window handle.
class DialogControls {
 public:
  virtual ~DialogControls() = default;
  // The control's window, or 0 when the dialog has no such control.
  virtual uintptr_t ControlOf(uintptr_t dialog, i32 id) = 0;
  // Copies at most size - 1 characters of the window's text and a NUL; returns the characters copied.
  virtual i32 WindowText(uintptr_t window, char* buffer, i32 size) = 0;
  // The check state of a button (0 unchecked, 1 checked, 2 indeterminate); 0 for other windows.
  virtual i32 CheckState(uintptr_t window) = 0;
  // Whether the window shows its text masked (a password field).
  virtual bool HidesText(uintptr_t window) = 0;
};

// Controls held in memory: for tests and for dialogs drawn without a toolkit.
class InMemoryDialogControls : public DialogControls {
 public:
  struct Control {
    uintptr_t dialog = 0;
    i32 id = 0;
    std::string text;
    i32 check = 0;
    bool hidesText = false;
  };
  // Adds (or replaces) the control whose window is `window`.
  void Put(uintptr_t window, const Control& control) { controls_[window] = control; }
  Control* Find(uintptr_t window);

  uintptr_t ControlOf(uintptr_t dialog, i32 id) override;
  i32 WindowText(uintptr_t window, char* buffer, i32 size) override;
  i32 CheckState(uintptr_t window) override;
  bool HidesText(uintptr_t window) override;

 private:
  std::unordered_map<uintptr_t, Control> controls_;
};

class MessageRecorder {
 public:
  explicit MessageRecorder(DialogControls* controls);
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  // Sets the dialog; when both are non-zero, registers the dialog window itself under the tag.
  void SetDialog(uintptr_t dialog, u32 tag);
  // With a dialog set, registers the control's window under the tag (a later tag replaces it).
  void AddControl(i32 id, u32 tag);
  void Record(const plat::Message* msg);

  // The "FLOD" record collected so far.
  records::QornLibClient& record() { return record_; }

 private:
  DialogControls* controls_;
  uintptr_t dialog_ = 0;
  std::unordered_map<uintptr_t, u32> tags_;
  records::QornLibClient record_;
};

}  // namespace lw::exchange
