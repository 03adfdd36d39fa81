// The application runner: the start, the message loop and the stop of a program built around one
// application object, as the Windows application framework runs it. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/message_queue.h"
#include "platform/types.h"

namespace plat {

class Ui;

class App {
 public:
  virtual ~App() = default;

  // The whole start. True: the runner runs the message loop; false: the runner destroys any main
  // window, calls ExitInstance and the process ends.
  virtual bool InitInstance() = 0;
  // Offered every message of the loop before it is dispatched; true consumes it.
  virtual bool PreTranslateMessage(Message* msg);
  // The stop; returns the process exit code (by default the quit message's wParam, 0 when no loop ran).
  virtual i32 ExitInstance();
  // The handle of the window the application still names as its main window (0: none).
  virtual uintptr_t MainWindowHandle() const { return 0; }

  // Identity, filled by RunApp before InitInstance.
  std::vector<std::string> m_args;  // argv[1..]
  std::string m_lpCmdLine;          // m_args joined by the historical quoting rules
  std::string m_pszExeName;         // executable file name without folder and extension
  std::string m_strExePath;         // absolute executable path, read before any change of folder
  std::string m_strStartFolder;     // current folder at start
  i32 m_nQuitCode = 0;              // wParam of the WM_QUIT that ended the loop
};

// Runs `app` with the command line of main(): identity, InitInstance, the loop of `ui` when the start
// asked for it, ExitInstance. Returns the process exit code.
i32 RunApp(App& app, Ui& ui, int argc, char** argv);

// Base name of a path without its extension ("/x/Sorvel.exe" -> "Sorvel").
std::string ExeNameOf(const std::string& path);

}  // namespace plat
