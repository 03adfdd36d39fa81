// The start-up error dialog `CLumowinDlg`: two message lines, an Exit button, an "Online Support"
// button shown only when the support program is in the current folder, and an About command that shows
// the about box `CAboutDlg`. The dialog logic is kept apart from the toolkit behind `ErrorDialogView`, so that the GTK
// backend, the scripted test backend and the tests here drive the same code. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "launcher/about_dlg.h"
#include "platform/types.h"

namespace plat {
class Ui;
}

namespace lw::launcher {

inline constexpr const char* kSupportProgram = "Tavelin911.exe";

// Commands of the dialog, with the numbers of its controls.
inline constexpr i32 kDlgCommandExit = 1;        // the Exit button (the OK command), or the window closed
inline constexpr i32 kDlgCommandSupport = 1000;  // "Online Support"
inline constexpr i32 kDlgCommandAbout = 16;      // "&About lumowin..." of the window menu

struct ErrorDialogText {
  const char* title = "Tavelin POS";
  const char* aboutCommand = "&About lumowin...";
  const char* exitButton = "Exit";
  const char* supportButton = "Online Support";
};

// What the dialog needs of a toolkit.
class ErrorDialogView {
 public:
  virtual ~ErrorDialogView() = default;
  // Shows the dialog (again, after a command that keeps it open) and returns the user's next command:
  // kDlgCommandExit, kDlgCommandSupport or kDlgCommandAbout.
  virtual i32 NextCommand(const ErrorDialogText& text, const std::string& msg1, const std::string& msg2,
                          bool supportVisible) = 0;
  // Shows the about box modally.
  virtual void ShowAboutBox(const CAboutDlg& about) = 0;
};

class CLumowinDlg {
 public:
  // Starts a program by absolute path, without arguments; the result is not reported to the user.
  using Starter = std::function<void(const std::string& absolutePath)>;

  explicit CLumowinDlg(ErrorDialogView& view, Starter starter = {});

  // Runs the dialog until Exit; returns kDlgCommandExit. Online Support and About keep it open.
  i32 DoModal();

  // The parts of DoModal, for the toolkit backends that drive the dialog themselves.
  bool OnInitDialog();  // true when "Online Support" is to be shown
  void OnSysCommand(i32 command);
  void OnOnlineSupport();

  std::string m_strMsg1;
  std::string m_strMsg2;

 private:
  ErrorDialogView& view_;
  Starter starter_;
  bool supportVisible_ = false;
};

// The absolute path of the support program in the current folder (exact name first, then any case),
// or empty when there is no such regular file.
std::string FindSupportProgram();

// A view over the launcher's user interface: its error dialog answers Exit or Online Support, and
// About (16) where the backend offers the window menu's About command.
class UiErrorDialogView : public ErrorDialogView {
 public:
  explicit UiErrorDialogView(plat::Ui& ui) : ui_(ui) {}
  i32 NextCommand(const ErrorDialogText& text, const std::string& msg1, const std::string& msg2,
                  bool supportVisible) override;
  void ShowAboutBox(const CAboutDlg& about) override;

 private:
  plat::Ui& ui_;
};

// The failure road's dialog: `msg1` (or "Unable to find and load dlls" when empty) and `msg2`, shown
// through `ui` until the user presses Exit.
void ShowStartupErrorDialog(plat::Ui& ui, const std::string& msg1, const std::string& msg2);

}  // namespace lw::launcher
