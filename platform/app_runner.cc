/*
 * Takes one application object from start to exit code. RunApp fills the identity fields first, so
 * InitInstance can already read them, and both ways out end in ExitInstance.
 */
#include "platform/app_runner.h"

#include "platform/command_line.h"
#include "platform/exe_path.h"
#include "platform/ui.h"

namespace plat {

bool App::PreTranslateMessage(Message*) { return false; }

i32 App::ExitInstance() { return m_nQuitCode; }

std::string ExeNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A dot in first place is kept: "/x/.tool" gives ".tool", while "a.b.c" gives "a.b".
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

i32 RunApp(App& app, Ui& ui, int argc, char** argv) {
  // The executable path must be read before InitInstance may change the current folder.
  app.m_strExePath = ExePath();
  app.m_strStartFolder = CurrentFolder();
  app.m_args.clear();
  for (int i = 1; i < argc; ++i) app.m_args.emplace_back(argv[i]);
  app.m_lpCmdLine = JoinCommandLine(app.m_args);
  app.m_pszExeName = ExeNameOf(app.m_strExePath.empty() && argc > 0 ? argv[0] : app.m_strExePath);

  if (!app.InitInstance()) {
    // A failed start may leave a window behind; it goes before ExitInstance runs.
    uintptr_t handle = app.MainWindowHandle();
    if (handle != 0) ui.DestroyWindow(handle);
    return app.ExitInstance();
  }
  app.m_nQuitCode = ui.RunMessageLoop(app);
  return app.ExitInstance();
}

}  // namespace plat
