/*
 * Runs the launcher test host as a child process in a temporary folder that lives as long as its
 * Lane object. Run turns the plan and script fields into files and points the child at them
 * through environment variables; the tests then read the logs left in the folder and search them
 * with Matching and Find. A launcher restarted by that child can outlive Run, so ReapOrphans has
 * to come before its log lines are read.
 */
#include "tests/launcher/lane.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/ui_scripted.h"
#include "tests/launcher/clean_child.h"

namespace fs = std::filesystem;

Lane::Lane() {
  // Orphans of the launcher (restarts, installed programs) come to us, so that tests can wait for them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // mkdtemp overwrites the XXXXXX in place, so the template must be a writable string; the new
  // folder has mode 0700.
  std::string tmpl = (fs::temp_directory_path() / "lumolane.XXXXXX").string();
  dir_ = mkdtemp(tmpl.data());
}

Lane::~Lane() {
  std::error_code ec;
  // LW_KEEP_LANES keeps the folder whatever its value, even an empty one. The error_code overload
  // stops a failed removal from throwing out of the destructor.
  if (!std::getenv("LW_KEEP_LANES")) fs::remove_all(dir_, ec);
}

void Lane::Write(const std::string& rel, const std::string& text, bool executable) const {
  fs::path p = fs::path(dir_) / rel;
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before a
  // child can read it.
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

void Lane::PutEngine(const std::string& variant, const std::string& rel) const {
  fs::path to = fs::path(dir_) / rel;
  fs::create_directories(to.parent_path());
  fs::copy_file(std::string(SAMPLE_ENGINE_DIR) + "/sample_engine_" + variant + ".so", to,
                fs::copy_options::overwrite_existing);
}

std::vector<std::string> Lane::Lines(const std::string& rel) const {
  std::vector<std::string> out;
  // A file that was never made gives no lines, just like an empty one.
  std::ifstream in(Path(rel));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

int Lane::Run(const std::vector<std::string>& args) {
  Write(".engine.plan", engine_plan);
  Write(".ui.script", ui_script);
  Write(".steps.plan", step_plan);
  std::vector<std::string> env_text = {
      "SAMPLE_ENGINE_PLAN=" + Path(".engine.plan"), "SAMPLE_ENGINE_LOG=" + Path(".engine.log"),
      "LUMO_TEST_STEPS=" + Path(".steps.plan"),     "LUMO_TEST_STEPS_LOG=" + Path(".steps.log"),
      "PATH=/usr/bin:/bin",                         "HOME=" + dir_};
  if (scripted_ui) {
    env_text.push_back("LUMO_UI=script:" + Path(".ui.script"));
    env_text.push_back("LUMO_UI_TRANSCRIPT=" + Path(".transcript"));
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  // The toolkit's font and bus libraries keep caches for the life of the process, which the leak
  // checker would report as ours.
  lwtest::PassSanitizerOptions(&env_text, scripted_ui ? "" : "detect_leaks=0");
  std::vector<std::string> argv_text = wrapper;
  argv_text.push_back(LUMOWIN_TESTHOST);
  std::string exe = argv_text[0];
  // A bare wrapper name is taken from /usr/bin: {"xvfb-run", "-a"} runs /usr/bin/xvfb-run, with
  // argv[0] still xvfb-run and the test host as a later argument.
  if (exe[0] != '/') exe = "/usr/bin/" + exe;
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  return lwtest::RunCleanChild(dir_, exe, argv_text, env_text, std::chrono::milliseconds(run_timeout_ms));
}

int Lane::ReapOrphans(int expected, int timeout_ms) {
  int reaped = 0;
  plat::test_support::PollUntil(
      [&] {
        int status;
        pid_t p;
        while ((p = waitpid(-1, &status, WNOHANG)) > 0) ++reaped;
        // waitpid gives 0 while children still run, so polling goes on, and -1 once none is left,
        // which ends the wait early.
        return p < 0 || reaped >= expected;
      },
      std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(2));
  return reaped;
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    bool all = true;
    for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

int Find(const std::vector<std::string>& lines, const std::vector<std::string>& parts, int from) {
  if (from < 0) return -1;  // the line to search after was not found either
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    bool all = true;
    for (const auto& p : parts) all = all && lines[i].find(p) != std::string::npos;
    if (all) return i;
  }
  return -1;
}

std::string Q(const std::string& s) { return plat::JsonQuote(s); }

bool NoOrphans() {
  int status;
  // A running child gives 0 and an ended one its pid, so both yield false; the ended one is also
  // reaped here.
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}
