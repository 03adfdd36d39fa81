/*
 * Replaces members of an already filled StartupSteps with wrappers that a plan of key=value lines
 * drives, and logs the calls as JSON lines. The environment names the plan, the log and two fault
 * seams; the seams are set first and work without a plan. Parsing fills one Plan, and each wrapper
 * then keeps a pointer to it, so counters, log and settings are shared between steps and threads.
 * Wrappers that may run the real step hold a copy of it taken before the member is overwritten, so
 * the struct must carry the real steps on entry.
 */
#include "launcher/testing/test_host_steps.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "launcher/engine_globals.h"
#include "launcher/lumowin_app.h"
#include "launcher/base/settings.h"
#include "launcher/testing/hooks/launcher_test_access.h"
#include "launcher/update/update_files.h"
#include "launcher/wizard/finders.h"
#include "launcher/wizard/install_folder_check.h"
#include "platform/exe_path.h"
#include "platform/own_module.h"
#include "platform/testing/ui_scripted.h"

namespace lw::launcher {

namespace {

// Parsing writes the plain fields before the steps run; afterwards they are only read. What
// changes later is atomic, or guarded by log_mu, because steps may be called from several threads.
struct Plan {
  std::set<std::string> untrusted;
  // Number of first checks that fail; a negative value makes every check fail.
  i32 internet_fail = 0;
  std::string internet_reason;
  // Set by the presence of folder_scan_count, so that a planned count of 0 differs from no report
  // at all.
  bool folder_reports = false;
  i32 folder_count = 0;
  i32 folder_after_ms = 0;
  std::string start_program;
  bool real_scans = false;
  bool real_internet = false;
  bool real_requests = false;
  i32 usb_period_ms = 3000;
  // Starts as a copy of the current settings, so a plan overrides just the fields it names.
  Settings settings = GetSettings();
  bool settings_changed = false;
  bool has_computer = false, has_user = false;
  std::string computer, user;

  int log_fd = -1;
  std::mutex log_mu;
  std::atomic<i32> internet_calls{0};
  std::atomic<i32> paused_ms{0};
};

// Text that is no number, or one out of range, gives 0, since from_chars then leaves v alone.
// Trailing text is ignored: "12ab" gives 12.
i32 ToI32(const std::string& s) {
  i32 v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// `fields` is the inside of a JSON object, already quoted by the caller. The whole line goes out
// in one write under the lock, so lines of different threads do not mix.
void Log(Plan& plan, const std::string& fields) {
  if (plan.log_fd < 0) return;
  std::string line = "{\"pid\":" + std::to_string(getpid()) + "," + fields + "}\n";
  std::lock_guard<std::mutex> lock(plan.log_mu);
  ssize_t n = write(plan.log_fd, line.data(), line.size());
  (void)n;
}

std::string Cwd() { return plat::JsonQuote(plat::CurrentFolder()); }

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Seams that reproduce a race or a crash at a fixed point, without a plan file.
void ApplyFaultSeams(StartupSteps* steps) {
  if (const char* pair = std::getenv("LUMO_TEST_EXCHANGE_BEFORE_LOAD")) {
    // "a:b": the two folders change places once, after the first module was checked and before it is
    // loaded, as a racing writer of the lane folder could make them.
    std::string spec = pair;
    // Without a colon the second name is empty, so the exchange fails and is reported on standard
    // error.
    size_t colon = spec.find(':');
    std::string a = spec.substr(0, colon), b = colon == std::string::npos ? "" : spec.substr(colon + 1);
    // Shared by all copies of the std::function, so the exchange happens once per process even if
    // the steps are copied; a second one would put the folders back.
    auto done = std::make_shared<bool>(false);
    steps->between_check_and_load = [a, b, done](const std::string&) {
      if (*done) return;
      *done = true;
      // The exchange is a single atomic step and needs both paths to exist; neither name is
      // missing in between.
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        std::fprintf(stderr, "test seam: exchange %s %s failed\n", a.c_str(), b.c_str());
    };
  }
  if (const char* name = std::getenv("LUMO_TEST_KILL_AT_REPLACE")) {
    // The process dies when the copy for this target is complete and not yet in place.
    std::string target = name;
    // Returning true lets the replacement of every other target go on.
    lw::launcher::testing::SetReplaceFault([target](const std::string& path) {
      // SIGKILL cannot be handled, so no destructor or exit handler runs, as in a real crash.
      if (BaseName(path) == target) ::raise(SIGKILL);
      return true;
    });
  }
}

}  // namespace

void ApplyTestHostSteps(StartupSteps* steps, HostNames* names) {
  ApplyFaultSeams(steps);
  const char* plan_path = std::getenv("LUMO_TEST_STEPS");
  if (plan_path == nullptr) return;
  // Lives until the process ends: scan threads and delayed exits may still use it.
  static Plan* const kept = new Plan;
  Plan* plan = kept;
  std::ifstream in(plan_path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    // An empty line has no '=' and is skipped by the first test, so line[0] is never read from it.
    if (eq == std::string::npos || line[0] == '#') continue;
    // Splits at the first '=', so a value may contain more of them. Blanks are kept: "user =x" has
    // the key "user " and matches nothing.
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // Repeated `untrusted` lines add up; for other keys the last line wins. Unknown keys are
    // ignored.
    if (key == "untrusted") plan->untrusted.insert(value);
    else if (key == "internet_fail") plan->internet_fail = ToI32(value);
    else if (key == "internet_reason") plan->internet_reason = value;
    else if (key == "folder_scan_count") plan->folder_count = ToI32(value), plan->folder_reports = true;
    else if (key == "folder_scan_after_ms") plan->folder_after_ms = ToI32(value);
    else if (key == "start_program") plan->start_program = value;
    else if (key == "computername") plan->computer = value, plan->has_computer = true;
    else if (key == "user") plan->user = value, plan->has_user = true;
    else if (key == "real_scans") plan->real_scans = value == "1";
    else if (key == "real_internet") plan->real_internet = value == "1";
    else if (key == "real_requests") plan->real_requests = value == "1";
    else if (key == "web_site_host") plan->settings.webSiteHost = value, plan->settings_changed = true;
    else if (key == "usb_scan_period_ms") plan->usb_period_ms = ToI32(value);
    else if (key == "system_root") plan->settings.systemRoot = value, plan->settings_changed = true;
    else if (key == "mountinfo_file") plan->settings.mountInfoFile = value, plan->settings_changed = true;
    else if (key == "sys_block_dir") plan->settings.sysBlockDir = value, plan->settings_changed = true;
  }
  if (const char* log = std::getenv("LUMO_TEST_STEPS_LOG")) {
    // Append mode keeps the lines of earlier runs, and close-on-exec keeps the descriptor out of
    // started programs. If the open fails, log_fd is -1 and Log does nothing.
    plan->log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }

  // Matches on the file name alone, so one `untrusted` line covers that name in every folder.
  auto trusted = [plan](const std::string& path) {
    return plan->untrusted.count(BaseName(path)) ? 0 : 1;
  };
  steps->verify_signature_fd = [plan, trusted](int fd, const std::string& path, VerifiedFileId* id) {
    // The identity comes from the real open file, so a later comparison with the loaded file still
    // means something.
    if (id) *id = CurrentFileId(fd);
    i32 r = trusted(path);
    Log(*plan, "\"step\":\"verify\",\"path\":" + plat::JsonQuote(path) + ",\"result\":" + std::to_string(r));
    return r;
  };
  // The modules of the build tree beside the test host carry no signature these roots know: with a plan
  // they pass as the engine does, unless the plan names them untrusted (the owner checks still apply).
  plat::SetOwnModuleCheck([plan](int, const std::string& path) {
    return plan->untrusted.count(BaseName(path)) ? plat::Status::Error(path + " is untrusted by the plan")
                                                 : plat::Status::Ok();
  });
  auto real_check = steps->check_internet;
  steps->check_internet = [plan, real_check](std::string* reason) {
    if (plan->real_internet) {
      i32 up = real_check(reason);
      Log(*plan, std::string("\"step\":\"internet\",\"up\":") + (up ? "true" : "false"));
      return up;
    }
    // fetch_add returns the count before this call. With internet_fail=2, calls see n = 0 and 1
    // and fail; the third sees 2 and succeeds.
    i32 n = plan->internet_calls.fetch_add(1);
    bool up = !(plan->internet_fail < 0 || n < plan->internet_fail);
    if (reason) *reason = up ? std::string() : plan->internet_reason;
    Log(*plan, std::string("\"step\":\"internet\",\"up\":") + (up ? "true" : "false"));
    return up ? 1 : 0;
  };
  // Steps that exist for real are logged and then run.
  auto auto_update = steps->run_auto_update;
  steps->run_auto_update = [plan, auto_update] {
    Log(*plan, "\"step\":\"auto_update\",\"cwd\":" + Cwd());
    auto_update();
  };
  auto update_step = steps->run_update_step;
  steps->run_update_step = [plan, update_step] {
    Log(*plan, "\"step\":\"update_step\",\"cwd\":" + Cwd());
    update_step();
  };
  // Takes the place of the real step: its lines go to the log alone.
  steps->install_trace = [plan](const std::string& text) {
    Log(*plan, "\"step\":\"install_trace\",\"text\":" + plat::JsonQuote(text));
  };
  // Read before any thread starts; the plan lives as long as the process.
  if (plan->settings_changed) lw::launcher::testing::SetSettings(&plan->settings);
  steps->start_scan_threads = [plan](CLumowinApp&) {
    for (const char* name : {"DnsScanThread", "FolderUsbScanThread", "LanScanThread"}) {
      Log(*plan, std::string("\"step\":\"scan_thread\",\"name\":\"") + name + "\"");
    }
    if (plan->real_scans) {
      const Settings& s = GetSettings();
      // The finders write the folder count themselves, so the planned count is not stored in this
      // mode.
      StartFinderThreads({s.systemRoot, s.mountInfoFile, s.sysBlockDir, plan->usb_period_ms}, &g_nFolderScanCount);
      return;
    }
    // With a delay, the count is left to the sleep step below.
    if (plan->folder_reports && plan->folder_after_ms == 0) g_nFolderScanCount.store(plan->folder_count);
  };
  auto real_request = steps->start_page_request;
  steps->start_page_request = [plan, real_request](std::unique_ptr<ServerRequest> r) {
    // Logged first, because the move below gives the request away. Without real_requests it is
    // destroyed on return and no worker starts.
    Log(*plan, "\"step\":\"page_request\",\"id\":" + std::to_string(r->m_nId) + ",\"op\":" +
                   std::to_string(r->m_nOp) + ",\"user\":" + plat::JsonQuote(r->m_strUser) +
                   ",\"server\":" + plat::JsonQuote(r->m_strServer) + ",\"folder\":" +
                   plat::JsonQuote(r->m_strFolder));
    if (plan->real_requests) real_request(std::move(r));
  };
  // Pauses pass on a clock of their own, so that a ten-second wait takes no real time and the folder
  // pass reports at a known point of it; with the real finders they are real.
  auto real_sleep = steps->sleep_ms;
  steps->sleep_ms = [plan, real_sleep](i32 ms) {
    // The total including this pause. With folder_scan_after_ms=300 and pauses of 100 the totals
    // are 100, 200 and 300, so the third pause stores the count; later pauses store the same value
    // again.
    i32 now = plan->paused_ms.fetch_add(ms) + ms;
    if (plan->real_scans) {
      real_sleep(ms);
    } else if (plan->folder_reports && now >= plan->folder_after_ms) {
      g_nFolderScanCount.store(plan->folder_count);
    }
  };
  auto run_page = steps->run_page;
  steps->run_page = [plan, run_page](CLumowinApp& app, const plat::PageRequest& page, bool scan_status) {
    // Logged before the dialog opens, so the pause total and folder count are those at its
    // opening.
    Log(*plan, "\"step\":\"page\",\"url\":" + plat::JsonQuote(page.url) + ",\"paused_ms\":" +
                   std::to_string(plan->paused_ms.load()) + ",\"folder_scan_count\":" +
                   std::to_string(g_nFolderScanCount.load()) + ",\"scan_status\":" +
                   (scan_status ? "true" : "false"));
    i32 close_value = run_page(app, page, scan_status);
    // Comes after the page has closed, so the planned program replaces whatever an install worker
    // set.
    if (scan_status && !plan->start_program.empty()) {
      // The folder keeps its final slash: "/opt/x/prog" gives "/opt/x/". Without a slash, npos + 1
      // wraps to 0 and the folder passed on is empty.
      app.m_strStartProgram = plan->start_program;
      // As an install that filled the program's folder would name it.
      app.m_strStartFolder = ResolveFolder(plan->start_program.substr(0, plan->start_program.rfind('/') + 1));
    }
    return close_value;
  };
  auto trim = steps->trim_error_file;
  steps->trim_error_file = [plan, trim] {
    Log(*plan, "\"step\":\"trim_error_file\",\"cwd\":" + Cwd());
    trim();
  };
  auto append = steps->write_error_record;
  steps->write_error_record = [plan, append](const std::string& cmdline, i32 status, const std::string& msg1,
                                             const std::string& msg2) {
    append(cmdline, status, msg1, msg2);
    Log(*plan, "\"step\":\"error_record\",\"cmdline\":" + plat::JsonQuote(cmdline) +
                   ",\"status\":" + std::to_string(status) + ",\"msg1\":" + plat::JsonQuote(msg1) +
                   ",\"msg2\":" + plat::JsonQuote(msg2));
  };
  // Tests the flag and not the text, so "computername=" sets an empty name, while a plan without
  // the key leaves the existing lookup in place.
  if (plan->has_computer) {
    std::string c = plan->computer;
    names->computer = [c](std::string* out) {
      *out = c;
      return plat::Status::Ok();
    };
  }
  if (plan->has_user) {
    std::string u = plan->user;
    names->user = [u](std::string* out) {
      *out = u;
      return plat::Status::Ok();
    };
  }
}

}  // namespace lw::launcher
