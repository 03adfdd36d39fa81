/*
 * Turns a dialog's window messages into nested diagnostic records. A message is first matched
 * against a fixed table, which also decides whether the window's text or check state is wanted,
 * then against the tags registered by window handle; what passes both becomes one FLOM record
 * embedded in the FLOD record that the constructor starts. The dialog must be set before its
 * controls are added, since control ids are looked up within it.
 */
#include "exchange/diagnostics/message_recorder.h"

#include <algorithm>
#include <cstring>

namespace lw::exchange {

namespace {

// Window text is read into 100 bytes: at most 99 characters.
constexpr i32 kTextBuffer = 100;

// Which further field a message asks for: kText the window's text (120), kCheck its check state
// (121).
enum class Extra { kNone, kText, kCheck };

// The messages recorded, with the historic numbers the loop carries.
bool Recorded(u32 message, Extra* extra) {
  switch (message) {
    case 7:    // set focus
    case 8:    // kill focus
    case 28:   // application activated
    case 30:   // time changed
    case 513:  // left button down
    case 516:  // right button down
    case 537:  // device change
      *extra = Extra::kNone;
      return true;
    case 256:  // key down
    case 257:  // key up
    case 258:  // character
    case 262:  // system character
      *extra = Extra::kText;
      return true;
    case 514:  // left button up
    case 517:  // right button up
      *extra = Extra::kCheck;
      return true;
    default:
      return false;
  }
}

}  // namespace

InMemoryDialogControls::Control* InMemoryDialogControls::Find(uintptr_t window) {
  auto it = controls_.find(window);
  return it == controls_.end() ? nullptr : &it->second;
}

uintptr_t InMemoryDialogControls::ControlOf(uintptr_t dialog, i32 id) {
  // A linear scan of an unordered map: if two controls of a dialog share an id, which one is found
  // is unspecified.
  for (const auto& [window, c] : controls_) {
    if (c.dialog == dialog && c.id == id) return window;
  }
  return 0;
}

i32 InMemoryDialogControls::WindowText(uintptr_t window, char* buffer, i32 size) {
  if (size <= 0) return 0;
  const Control* c = Find(window);
  // One place is kept for the NUL, so a size of 100 copies at most 99 characters; an unknown
  // window yields an empty string.
  const size_t n = c == nullptr ? 0 : std::min(c->text.size(), static_cast<size_t>(size - 1));
  if (n > 0) std::memcpy(buffer, c->text.data(), n);
  buffer[n] = '\0';
  return static_cast<i32>(n);
}

i32 InMemoryDialogControls::CheckState(uintptr_t window) {
  const Control* c = Find(window);
  return c == nullptr ? 0 : c->check;
}

bool InMemoryDialogControls::HidesText(uintptr_t window) {
  const Control* c = Find(window);
  return c != nullptr && c->hidesText;
}

MessageRecorder::MessageRecorder(DialogControls* controls) : controls_(controls) { record_.StartRecord("FLOD"); }

void MessageRecorder::SetDialog(uintptr_t dialog, u32 tag) {
  dialog_ = dialog;
  // A zero tag leaves an earlier one in place here, whereas AddControl stores it and so silences
  // the control.
  if (dialog != 0 && tag != 0) tags_[dialog] = tag;
}

void MessageRecorder::AddControl(i32 id, u32 tag) {
  if (dialog_ == 0 || controls_ == nullptr) return;
  const uintptr_t window = controls_->ControlOf(dialog_, id);
  if (window != 0) tags_[window] = tag;
}

void MessageRecorder::Record(const plat::Message* msg) {
  Extra extra = Extra::kNone;
  if (msg == nullptr || !Recorded(msg->message, &extra)) return;
  const auto it = tags_.find(msg->hwnd);
  if (it == tags_.end() || it->second == 0) return;
  const bool hides = controls_ != nullptr && controls_->HidesText(msg->hwnd);
  records::QornLibClient flom;
  flom.StartRecord("FLOM");
  flom.AddLong(100, it->second);
  flom.AddLong(110, msg->message);
  // The parameters are 32-bit fields; a masked control's key codes would spell its text.
  if (msg->wParam != 0 && !hides) flom.AddLong(111, static_cast<u32>(msg->wParam));
  if (msg->lParam != 0) flom.AddLong(112, static_cast<u32>(msg->lParam));
  flom.AddLong(113, msg->time);
  if (extra == Extra::kText && !hides && controls_ != nullptr) {
    char text[kTextBuffer] = {};
    const i32 n = controls_->WindowText(msg->hwnd, text, kTextBuffer);
    // The min keeps the length inside the buffer even if a DialogControls implementation returns
    // more than it copied.
    if (n > 0) flom.AddString(120, reinterpret_cast<const u8*>(text), std::min(n, kTextBuffer - 1));
  }
  if (extra == Extra::kCheck && controls_ != nullptr) {
    const i32 state = controls_->CheckState(msg->hwnd);
    if (state != 0) flom.AddLong(121, static_cast<u32>(state));
  }
  record_.EmbedRecord(&flom);
}

}  // namespace lw::exchange
