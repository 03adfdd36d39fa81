// A temporary lane folder with the launcher test host run in it: files placed, the engine's plan, the
// user-interface script and the step plan written, and afterwards the engine log, the transcript and
// the step log read back. The test process adopts orphans, so restarted launchers and started programs
// can be waited for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class Lane {
 public:
  Lane();
  ~Lane();

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  // Writes a file (folders made as needed).
  void Write(const std::string& rel, const std::string& text, bool executable = false) const;
  // Copies a sample engine variant ("full", "posinit", ...) under `rel`.
  void PutEngine(const std::string& variant, const std::string& rel = "lumo.dll") const;

  std::string engine_plan;  // sample engine plan lines
  std::string ui_script;    // scripted UI lines
  std::string step_plan;    // stand-in step lines
  bool scripted_ui = true;           // false: the launcher picks its own interface (GTK with a display)
  std::vector<std::string> wrapper;  // programs the launcher runs under, e.g. {"xvfb-run", "-a"}
  std::vector<std::string> extra_env;  // further NAME=value entries for the launcher's environment
  int run_timeout_ms = 180000;         // the launcher is killed after this long

  // Runs the test host with `args` in the lane folder; returns its exit code (-1 on a signal or time-out).
  int Run(const std::vector<std::string>& args = {});
  // Waits for adopted orphans (restarted launchers, started programs) and returns how many ended.
  int ReapOrphans(int expected, int timeout_ms = 60000);

  std::vector<std::string> EngineLog() const { return Lines(".engine.log"); }
  std::vector<std::string> Transcript() const { return Lines(".transcript"); }
  std::vector<std::string> StepLog() const { return Lines(".steps.log"); }
  std::vector<std::string> Lines(const std::string& rel) const;

 private:
  std::string dir_;
};

// Lines of `lines` that contain every one of `parts`.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::vector<std::string>& parts);
// Index of the first line at or after `from` that contains every part; -1 when none.
int Find(const std::vector<std::string>& lines, const std::vector<std::string>& parts, int from = 0);
// `s` as a JSON string literal.
std::string Q(const std::string& s);
// True when the test process has no child left (no restart or started program exists).
bool NoOrphans();
