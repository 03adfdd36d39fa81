// lw-data-fixture: the other process of the journal and site-key tests. Usage:
//   lw-data-fixture [--shm-instance=P] [uts HOSTNAME] [readonly FOLDER] ROLE ARGS...
// Wrappers (each prints "refused <errno>" and exits 4 when the kernel will not do it):
//   uts HOSTNAME          runs the role in a UTS namespace of its own under that host name
//   readonly FOLDER       runs the role in a mount namespace where FOLDER is mounted read-only
// Roles (results on standard output, one line each, written at once):
//   journal-append PATH TIMEOUT FIRST COUNT [hold]
//                         "open 1|0"; appends the test records FIRST.. (at most COUNT, at most 10 s),
//                         "appended <seq>" after each append that returned; "done"; with hold then
//                         "holding" and sleeps until killed
//   journal-torn PATH SEQ SIZE
//                         "open 1|0", then appends one record of SIZE bytes in two writes, printing
//                         "paused" between them and sleeping until killed
//   journal-delete PATH SEQ...
//                         "open 1|0"; for each SEQ, from the start, marks the record with that sequence
//                         number (field 100) deleted; "marked <seq> <count>" each; "done"
//   key-find FOLDER       "key <w0> <w1> <w2> <w3>" for the key found, or "none"
//   key-load PATH         "load <result>"
//   key-create FOLDER NAME MODE [pause]
//                         "result <r>"; with pause, "paused" once the new files are written and sleeps
//                         until killed before putting them in place (NAME "-" for none)
// Every wait is bounded (20 s): a helper never outlives a test that forgot it by much.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/journal/journal_test_support.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "data/sitekeys/find_site_key.h"
#include "data/sitekeys/qorn_lib_key.h"
#include "data/testing/data_test_access.h"
#include "platform/testing/namespaces.h"

namespace {

using lw::data::QornLibFileDATI;
using lw::data::QornLibKey;

void Say(const std::string& line) {
  const std::string out = line + "\n";
  ssize_t ignored = ::write(STDOUT_FILENO, out.data(), out.size());
  (void)ignored;
}

[[noreturn]] void Fail(const std::string& why) {
  Say("error " + why);
  std::exit(2);
}

[[noreturn]] void SleepUntilKilled() {
  for (int i = 0; i < 20; ++i) ::sleep(1);
  std::exit(3);
}

void PauseForKill() {
  Say("paused");
  SleepUntilKilled();
}

i32 Number(const std::string& text) { return static_cast<i32>(std::strtol(text.c_str(), nullptr, 10)); }

int JournalAppend(const std::vector<std::string>& a) {
  if (a.size() < 5) Fail("usage");
  QornLibFileDATI j;
  const i32 opened = j.OpenAppend(a[1].c_str(), Number(a[2]));
  Say("open " + std::to_string(opened));
  if (!opened) return 1;
  const i32 first = Number(a[3]);
  const i32 count = std::min(Number(a[4]), 100000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (i32 seq = first; seq < first + count && std::chrono::steady_clock::now() < deadline; ++seq) {
    const std::vector<u8> r = lw::data::journal_test::SequenceRecord(seq);
    if (j.AppendBytes(r.data(), static_cast<i32>(r.size())) != static_cast<i32>(r.size())) Fail("append");
    Say("appended " + std::to_string(seq));
  }
  Say("done");
  if (a.size() > 5 && a[5] == "hold") {
    Say("holding");
    SleepUntilKilled();
  }
  return 0;
}

int JournalTorn(const std::vector<std::string>& a) {
  if (a.size() < 4) Fail("usage");
  QornLibFileDATI j;
  const i32 opened = j.OpenAppend(a[1].c_str(), 5);
  Say("open " + std::to_string(opened));
  if (!opened) return 1;
  const std::vector<u8> r = lw::data::journal_test::MakeRecord(Number(a[2]), Number(a[3]));
  lw::data::testing::SetDatiAppendPauseHook(PauseForKill);
  j.AppendBytes(r.data(), static_cast<i32>(r.size()));
  return 0;
}

int JournalDelete(const std::vector<std::string>& a) {
  if (a.size() < 2) Fail("usage");
  QornLibFileDATI j;
  const i32 opened = j.OpenUpdate(a[1].c_str(), 5);
  Say("open " + std::to_string(opened));
  if (!opened) return 1;
  for (size_t i = 2; i < a.size(); ++i) {
    j.Rewind();
    Say("marked " + a[i] + " " + std::to_string(j.DeleteWhere(100, a[i].c_str())));
  }
  Say("done");
  return 0;
}

int KeyFind(const std::vector<std::string>& a) {
  if (a.size() < 2) Fail("usage");
  auto key = lw::data::FindSiteKeyInFolder(a[1]);
  if (!key) {
    Say("none");
    return 0;
  }
  char line[96];
  std::snprintf(line, sizeof line, "key %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32, key->SiteId[0],
                key->SiteId[1], key->SiteId[2], key->SiteId[3]);
  Say(line);
  return 0;
}

int KeyCreate(const std::vector<std::string>& a) {
  if (a.size() < 4) Fail("usage");
  QornLibKey key;
  key.Mode = Number(a[3]);
  if (a.size() > 4 && a[4] == "pause") lw::data::testing::SetKeyCreatePauseHook(PauseForKill);
  const char* name = a[2] == "-" ? nullptr : a[2].c_str();
  Say("result " + std::to_string(key.Create(a[1].c_str(), name)));
  return 0;
}

int Run(std::vector<std::string> a) {
  while (!a.empty() && (a[0] == "uts" || a[0] == "readonly")) {
    if (a.size() < 3) Fail("usage");
    if (a[0] == "uts") {
      if (plat::test_support::UnshareWithMappedRoot(CLONE_NEWUTS) != 0 ||
          ::sethostname(a[1].data(), a[1].size()) != 0) {
        Say("refused " + std::to_string(errno));
        return 4;
      }
    } else {
      if (plat::test_support::UnshareWithMappedRoot(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(a[1].c_str(), a[1].c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, a[1].c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        Say("refused " + std::to_string(errno));
        return 4;
      }
    }
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.empty()) Fail("no role");
  const std::string& role = a[0];
  if (role == "journal-append") return JournalAppend(a);
  if (role == "journal-torn") return JournalTorn(a);
  if (role == "journal-delete") return JournalDelete(a);
  if (role == "key-find") return KeyFind(a);
  if (role == "key-load") {
    if (a.size() < 2) Fail("usage");
    QornLibKey key;
    Say("load " + std::to_string(key.Load(a[1].c_str())));
    return 0;
  }
  if (role == "key-create") return KeyCreate(a);
  Fail("unknown role " + role);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // The test's shared-memory instance: this helper makes no shared objects, so it is only skipped.
    if (std::strncmp(argv[i], "--shm-instance=", 15) == 0) continue;
    args.emplace_back(argv[i]);
  }
  return Run(args);
}
