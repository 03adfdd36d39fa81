#include "launcher/lumowin_dlg.h"

#include "launcher/update/update_files.h"
#include "platform/exe_path.h"
#include "platform/file_type.h"
#include "platform/process_spawn.h"
#include "platform/ui.h"

namespace lw::launcher {

namespace {

void StartProgram(const std::string& path) {
  pid_t pid = 0;
  (void)plat::Spawn(path, {}, &pid);  // a failure to start it is not reported
}

}  // namespace

std::string FindSupportProgram() {
  std::string name = FindName(".", kSupportProgram);
  if (!plat::IsRegularFile(name)) return {};
  // Started by its absolute path: never looked up through the search path.
  return plat::AbsolutePath(name);
}

CLumowinDlg::CLumowinDlg(ErrorDialogView& view, Starter starter)
    : view_(view), starter_(starter ? std::move(starter) : Starter(StartProgram)) {}

bool CLumowinDlg::OnInitDialog() {
  supportVisible_ = !FindSupportProgram().empty();
  return supportVisible_;
}

void CLumowinDlg::OnSysCommand(i32 command) {
  if ((command & 0xFFF0) == kDlgCommandAbout) view_.ShowAboutBox(CAboutDlg{});
}

void CLumowinDlg::OnOnlineSupport() {
  // The program is looked for again: the file that showed the button is the one started, if it is
  // still there.
  std::string path = FindSupportProgram();
  if (!path.empty()) starter_(path);
}

i32 CLumowinDlg::DoModal() {
  OnInitDialog();
  const ErrorDialogText text;
  for (;;) {
    i32 command = view_.NextCommand(text, m_strMsg1, m_strMsg2, supportVisible_);
    if (command == kDlgCommandSupport && supportVisible_) OnOnlineSupport();
    else if (command == kDlgCommandAbout) OnSysCommand(command);
    else return kDlgCommandExit;  // Exit, the window closed, or a button that is not shown
  }
}

static_assert(plat::kErrorDialogAbout == kDlgCommandAbout, "the About answer is the command's number");

i32 UiErrorDialogView::NextCommand(const ErrorDialogText&, const std::string& msg1, const std::string& msg2,
                                   bool supportVisible) {
  i32 answer = ui_.ErrorDialog(msg1, msg2, supportVisible);
  if (answer == plat::kErrorDialogSupport) return kDlgCommandSupport;
  // A backend that offers the window menu's About command reports it by its command number.
  if (answer == plat::kErrorDialogAbout) return kDlgCommandAbout;
  return kDlgCommandExit;
}

void UiErrorDialogView::ShowAboutBox(const CAboutDlg& about) { about.DoModal(ui_); }

void ShowStartupErrorDialog(plat::Ui& ui, const std::string& msg1, const std::string& msg2) {
  UiErrorDialogView view(ui);
  CLumowinDlg dlg(view);
  dlg.m_strMsg1 = msg1.empty() ? "Unable to find and load dlls" : msg1;
  dlg.m_strMsg2 = msg2;
  dlg.DoModal();
}

}  // namespace lw::launcher
