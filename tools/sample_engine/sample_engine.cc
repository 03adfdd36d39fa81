// A sample point-of-sale engine: it implements the engine interface, follows a plan file and records
// every call it receives, one JSON line per write, so that nothing is lost on a quick exit.
//
// Which exports exist is chosen at build time (SAMPLE_POSINIT2, SAMPLE_POSINIT, SAMPLE_CONTROL,
// SAMPLE_PRETRANSLATE, SAMPLE_CLOSE); SAMPLE_GTK adds a small window with the command line and a Quit
// button. SAMPLE_HOSTILE stands for a foreign library: its load-time constructor logs "hostile_code_ran".
//
// SAMPLE_ENGINE_LOG names the log file. SAMPLE_ENGINE_PLAN names the plan: "key=value" lines,
//   posinit=window|0|-2        what PosInit returns (window: window_handle, default 0x5157)
//   window_handle=<n>
//   main_window=<n>            PosInit2 sets the main window to an object of ours with this handle
//   restart=<text>             written into the restart buffer at init ...
//   restart_unless=<token>     ... unless the command line holds this token
//   restart_fill=1             fill the whole restart buffer with 'r', no terminator
//   status=<n>, msg1=<text>, msg2=<text>   answers to PosControl 39, 40, 41
//   fill2000=1                 fill the whole message buffers with 'm', no terminator
//   consume=<message>          PosPreTranslateMessage consumes this message number (repeatable)
//   callback=<cmd>:<p1>:<p2>@init|@thread|@msg:<message>   call the launcher (repeatable); p1 "self"
//                              is our own window object
//   atexit=1                   register an exit handler that logs "atexit"
//   screenshot=<png>, quit_after_ms=<ms>   (GTK) save the screen, then press Quit
//   hold_until=<file>          PosInit2 (or PosInit) logs "holding" and returns only once the file exists
//                              (at most 20 s), so that a test can look at the running launcher from outside
//   fault=1                    PosInit2 writes through a null pointer (in SampleEngineFault), for the
//                              crash report tests
#define LW_ENGINE_DECLARE_EXPORTS 1
#include "launcher/engine_api.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef SAMPLE_GTK
#include <gtk/gtk.h>
#endif

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Callback {
  int32_t cmd = 0;
  std::string p1;
  intptr_t p2 = 0;
  std::string when;  // "init", "thread", or "msg:<n>"
};

struct Plan {
  std::string posinit = "window";
  intptr_t window_handle = 0x5157;
  intptr_t main_window = 0;
  std::string restart, restart_unless;
  bool restart_fill = false;
  int32_t status = 0;
  std::string msg1, msg2;
  bool fill2000 = false;
  std::vector<uint32_t> consume;
  std::vector<Callback> callbacks;
  bool atexit_handler = false;
  std::string screenshot;
  int quit_after_ms = 0;
  std::string hold_until;
  bool fault = false;
};

// Built on first use (the library's load-time constructor runs before ordinary static initialisers).
// Freed only when the library is unloaded after PosClose: a delayed exit runs the unload code while
// another thread may still be inside PosInit reading the plan.
Plan* g_plan_storage = nullptr;
std::string* g_cmdline_storage = nullptr;
bool g_closed = false;

Plan& ThePlan() {
  if (g_plan_storage == nullptr) g_plan_storage = new Plan;
  return *g_plan_storage;
}
int g_log = -1;
char* g_restart = nullptr;
int32_t g_restart_size = 0;
LwLauncherCallback g_callback = nullptr;
LwWindow g_window = {LW_WINDOW_MAGIC, 0, 0};
std::string& Cmdline() {
  if (g_cmdline_storage == nullptr) g_cmdline_storage = new std::string;
  return *g_cmdline_storage;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

void Log(const std::string& fields) {
  if (g_log < 0) return;
  std::string line = "{\"pid\":" + std::to_string(getpid()) + "," + fields + "}\n";
  ssize_t n = write(g_log, line.data(), line.size());
  (void)n;
}

intptr_t ToInt(const std::string& s) { return static_cast<intptr_t>(std::strtoll(s.c_str(), nullptr, 0)); }

void ReadPlan() {
  const char* path = std::getenv("SAMPLE_ENGINE_PLAN");
  if (path == nullptr) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "posinit") ThePlan().posinit = v;
    else if (k == "window_handle") ThePlan().window_handle = ToInt(v);
    else if (k == "main_window") ThePlan().main_window = ToInt(v);
    else if (k == "restart") ThePlan().restart = v;
    else if (k == "restart_unless") ThePlan().restart_unless = v;
    else if (k == "restart_fill") ThePlan().restart_fill = v == "1";
    else if (k == "status") ThePlan().status = static_cast<int32_t>(ToInt(v));
    else if (k == "msg1") ThePlan().msg1 = v;
    else if (k == "msg2") ThePlan().msg2 = v;
    else if (k == "fill2000") ThePlan().fill2000 = v == "1";
    else if (k == "consume") ThePlan().consume.push_back(static_cast<uint32_t>(ToInt(v)));
    else if (k == "atexit") ThePlan().atexit_handler = v == "1";
    else if (k == "screenshot") ThePlan().screenshot = v;
    else if (k == "quit_after_ms") ThePlan().quit_after_ms = static_cast<int>(ToInt(v));
    else if (k == "hold_until") ThePlan().hold_until = v;
    else if (k == "fault") ThePlan().fault = v == "1";
    else if (k == "callback") {
      Callback c;
      size_t at = v.find('@');
      c.when = at == std::string::npos ? "init" : v.substr(at + 1);
      std::string parts = v.substr(0, at);
      size_t a = parts.find(':'), b = parts.find(':', a == std::string::npos ? a : a + 1);
      c.cmd = static_cast<int32_t>(ToInt(parts.substr(0, a)));
      if (a != std::string::npos) c.p1 = parts.substr(a + 1, b == std::string::npos ? b : b - a - 1);
      if (b != std::string::npos) c.p2 = ToInt(parts.substr(b + 1));
      ThePlan().callbacks.push_back(c);
    }
  }
}

std::string ArgvJson() {
  std::string out = "[";
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out += (first ? "" : ",") + Quote(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return out + "]";
}

void CallLauncher(const Callback& c, const char* where) {
  if (g_callback == nullptr) {
    Log(std::string("\"ev\":\"callback_unregistered\",\"cmd\":") + std::to_string(c.cmd));
    return;
  }
  intptr_t p1 = c.p1 == "self" ? reinterpret_cast<intptr_t>(&g_window) : ToInt(c.p1);
  // Log before the call: delayed exits may end the process before it returns.
  Log("\"ev\":\"callback\",\"cmd\":" + std::to_string(c.cmd) + ",\"p1\":" + std::to_string(p1) +
      ",\"p2\":" + std::to_string(c.p2) + ",\"where\":\"" + where + "\"");
  int32_t r = g_callback(c.cmd, p1, c.p2);
  Log("\"ev\":\"callback_result\",\"cmd\":" + std::to_string(c.cmd) + ",\"result\":" + std::to_string(r));
}

[[maybe_unused]] void RunInitCallbacks() {
  for (const Callback& c : ThePlan().callbacks) {
    if (c.when == "init") {
      CallLauncher(c, "init");
    } else if (c.when == "thread") {
      std::thread t([&c] { CallLauncher(c, "thread"); });
      t.join();
    }
  }
}

[[maybe_unused]] void WriteRestart() {
  if (g_restart == nullptr) return;
  if (!ThePlan().restart_unless.empty() && Cmdline().find(ThePlan().restart_unless) != std::string::npos) return;
  if (ThePlan().restart_fill) {
    std::memset(g_restart, 'r', static_cast<size_t>(g_restart_size));
  } else if (!ThePlan().restart.empty()) {
    std::snprintf(g_restart, static_cast<size_t>(g_restart_size), "%s", ThePlan().restart.c_str());
  }
}

void OnExit() { Log("\"ev\":\"atexit\""); }

#ifdef SAMPLE_GTK
GtkWidget* g_gtk_window = nullptr;

void OnQuit(GtkWidget*, gpointer) {
  Log("\"ev\":\"quit_button\"");
  if (g_callback) g_callback(LW_CB_QUIT, 0, 0);
}

// Set once GTK has painted the window: a screenshot taken before that shows an empty screen, which a
// loaded machine can delay past any fixed timer.
bool g_gtk_painted = false;

gboolean OnTimer(gpointer) {
  static int waits = 0;
  if (!ThePlan().screenshot.empty() && !g_gtk_painted && ++waits < 200) return G_SOURCE_CONTINUE;
  if (!ThePlan().screenshot.empty()) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    if (shot != nullptr) {
      gboolean ok = gdk_pixbuf_save(shot, ThePlan().screenshot.c_str(), "png", nullptr, nullptr);
      Log(std::string("\"ev\":\"screenshot\",\"saved\":") + (ok ? "true" : "false"));
      g_object_unref(shot);
    }
  }
  OnQuit(nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

LwHandle OpenWindow() {
  // The window draws no GL. Without this, opening the display loads the GL driver, whose start pins the
  // process's only thread to each processor in turn (to learn the caches): a step that can stall inside
  // the kernel, where no signal reaches it, on a machine whose processors others keep moving threads
  // across, and that leaves the launcher hung inside PosInit. Not when the environment says otherwise.
  g_setenv("GDK_GL", "disable", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return 0;
  g_gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_gtk_window), "Sample POS engine");
  gtk_window_set_default_size(GTK_WINDOW(g_gtk_window), 420, 200);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 16);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<big><b>Sample POS engine</b></big>");
  std::string line = "Command line: [" + Cmdline() + "]";
  GtkWidget* cmd = gtk_label_new(line.c_str());
  GtkWidget* quit = gtk_button_new_with_label("Quit");
  g_signal_connect(quit, "clicked", G_CALLBACK(OnQuit), nullptr);
  // Closing the window asks the launcher to quit as the button does.
  g_signal_connect(g_gtk_window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     OnQuit(nullptr, nullptr);
                     return TRUE;
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), cmd, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(box), quit, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(g_gtk_window), box);
  g_signal_connect_after(g_gtk_window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                           g_gtk_painted = true;
                           return FALSE;
                         }),
                         nullptr);
  gtk_widget_show_all(g_gtk_window);
  if (ThePlan().quit_after_ms > 0) g_timeout_add(static_cast<guint>(ThePlan().quit_after_ms), OnTimer, nullptr);
  return reinterpret_cast<LwHandle>(g_gtk_window);
}
#endif

__attribute__((constructor)) void OnLoad() {
  if (const char* path = std::getenv("SAMPLE_ENGINE_LOG")) {
    g_log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  ReadPlan();
  g_window.handle = static_cast<LwHandle>(ThePlan().window_handle);
  Dl_info info;
  std::string self = dladdr(reinterpret_cast<void*>(&OnLoad), &info) && info.dli_fname ? info.dli_fname : "";
  // A launcher loads exactly the file it checked, through the descriptor it checked: the loader then
  // knows us by the descriptor's name, and the link behind it is our real path.
  if (self.rfind("/proc/self/fd/", 0) == 0) {
    char real[4096];
    ssize_t n = readlink(self.c_str(), real, sizeof real - 1);
    if (n > 0) self.assign(real, static_cast<size_t>(n));
  }
  char cwd[4096];
#ifdef SAMPLE_HOSTILE
  // Stands for foreign code: whatever a test sees here ran inside the launcher.
  Log("\"ev\":\"hostile_code_ran\",\"self\":" + Quote(self));
#endif
  Log("\"ev\":\"load\",\"self\":" + Quote(self) + ",\"cwd\":" + Quote(getcwd(cwd, sizeof cwd) ? cwd : "") +
      ",\"argv\":" + ArgvJson());
  if (ThePlan().atexit_handler) std::atexit(OnExit);
}

__attribute__((destructor)) void OnUnload() {
  Log("\"ev\":\"unload\"");
#ifndef SAMPLE_CLOSE
  g_closed = true;  // no PosClose to wait for
#endif
  if (g_closed) {
    delete g_plan_storage;
    delete g_cmdline_storage;
    g_plan_storage = nullptr;
    g_cmdline_storage = nullptr;
  }
  if (g_log >= 0) close(g_log);
  g_log = -1;
}

}  // namespace

#ifdef SAMPLE_CONTROL
EXPORT void PosControl(int32_t cmd, void* ptr, int32_t size) {
  Log("\"ev\":\"PosControl\",\"cmd\":" + std::to_string(cmd) + ",\"size\":" + std::to_string(size) +
      ",\"ptr\":" + (ptr ? "true" : "false"));
  switch (cmd) {
    case LW_CTL_RESTART_BUFFER:
      g_restart = static_cast<char*>(ptr);
      g_restart_size = size;
      break;
    case LW_CTL_CALLBACK:
      g_callback = reinterpret_cast<LwLauncherCallback>(ptr);
      break;
    case LW_CTL_FINAL_STATUS:
      if (ptr && size >= 4) std::memcpy(ptr, &ThePlan().status, 4);
      break;
    case LW_CTL_MESSAGE1:
    case LW_CTL_MESSAGE2: {
      if (ptr == nullptr || size <= 0) break;
      if (ThePlan().fill2000) {
        std::memset(ptr, 'm', static_cast<size_t>(size));
      } else {
        const std::string& m = cmd == LW_CTL_MESSAGE1 ? ThePlan().msg1 : ThePlan().msg2;
        std::snprintf(static_cast<char*>(ptr), static_cast<size_t>(size), "%s", m.c_str());
      }
      break;
    }
    default:
      break;
  }
}
#endif

// The plan's hold (hold_until): "holding", then a wait for the file, at most 20 s.
[[maybe_unused]] static void HoldIfPlanned() {
  if (ThePlan().hold_until.empty()) return;
  Log("\"ev\":\"holding\"");
  for (int i = 0; i < 2000 && access(ThePlan().hold_until.c_str(), F_OK) != 0; ++i) usleep(10000);
}

#ifdef SAMPLE_POSINIT2
// A named place for the crash: the report's call stack shows it.
// (In assembly: the undefined-behaviour sanitizer would end the process itself at a null store.)
__attribute__((noinline)) void SampleEngineFault(volatile int* where) {
  asm volatile("movl $1, (%0)" : : "r"(where) : "memory");
}

EXPORT void PosInit2(int32_t reserved, const char* cmdline, LwWindow** main_window) {
  Cmdline() = cmdline ? cmdline : "";
  Log("\"ev\":\"PosInit2\",\"reserved\":" + std::to_string(reserved) + ",\"cmdline\":" + Quote(Cmdline()) +
      ",\"main_window_ptr\":" + (main_window ? "true" : "false"));
  WriteRestart();
  RunInitCallbacks();
  if (ThePlan().main_window != 0 && main_window != nullptr) {
    g_window.handle = static_cast<LwHandle>(ThePlan().main_window);
    *main_window = &g_window;
  }
  if (ThePlan().fault) {
    Log("\"ev\":\"fault\"");
    SampleEngineFault(nullptr);
  }
  HoldIfPlanned();
}
#endif

#ifdef SAMPLE_POSINIT
EXPORT intptr_t PosInit(int32_t reserved, const char* cmdline, void* reserved2) {
  Cmdline() = cmdline ? cmdline : "";
  WriteRestart();
  RunInitCallbacks();
  HoldIfPlanned();
  intptr_t result = 0;
  if (ThePlan().posinit == "-2") {
    result = LW_POSINIT_QUIET_STOP;
  } else if (ThePlan().posinit == "window") {
    result = ThePlan().window_handle;
#ifdef SAMPLE_GTK
    result = static_cast<intptr_t>(OpenWindow());
#endif
  }
  g_window.handle = static_cast<LwHandle>(result);
  Log("\"ev\":\"PosInit\",\"reserved\":" + std::to_string(reserved) + ",\"cmdline\":" + Quote(Cmdline()) +
      ",\"reserved2\":" + (reserved2 ? "true" : "false") + ",\"result\":" + std::to_string(result));
  return result;
}
#endif

#ifdef SAMPLE_PRETRANSLATE
EXPORT int32_t PosPreTranslateMessage(LwMsg* msg) {
  bool consumed = false;
  for (uint32_t m : ThePlan().consume) consumed = consumed || m == msg->message;
  Log("\"ev\":\"pretranslate\",\"message\":" + std::to_string(msg->message) + ",\"wParam\":" +
      std::to_string(msg->wParam) + ",\"consumed\":" + (consumed ? "true" : "false"));
  std::string key = "msg:" + std::to_string(msg->message);
  for (const Callback& c : ThePlan().callbacks) {
    if (c.when == key) CallLauncher(c, "msg");
  }
  return consumed ? 1 : 0;
}
#endif

#ifdef SAMPLE_CLOSE
EXPORT void PosClose(int32_t reserved) {
  Log("\"ev\":\"PosClose\",\"arg\":" + std::to_string(reserved));
  g_closed = true;
#ifdef SAMPLE_GTK
  if (g_gtk_window != nullptr) gtk_widget_destroy(g_gtk_window);
  g_gtk_window = nullptr;
#endif
}
#endif
