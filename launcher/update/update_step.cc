#include "launcher/update/update_step.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "launcher/settings.h"
#include "launcher/update/update_clock.h"
#include "launcher/update/update_commands.h"
#include "launcher/update/update_files.h"

namespace lw::launcher {

using namespace internal;  // the update files' helpers

namespace {

// Short names and executables or libraries (".exe", ".dll", ...) keep the previous version as "_old".
bool NeedsKeptCopy(const std::string& target) {
  std::string name = SplitPath(target).second;
  if (name.size() <= 4) return true;
  const size_t n = name.size();
  return name[n - 4] == '.' && (name[n - 3] == 'e' || name[n - 3] == 'E' || name[n - 3] == 'd' || name[n - 3] == 'D');
}

bool FromToday(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return false;
  LocalTime made = ToLocal(static_cast<i64>(sb.st_mtim.tv_sec));
  LocalTime now = NowLocal();
  return made.year == now.year && made.month == now.month && made.day == now.day;
}

// Runs a command file that can be opened; -1 when it cannot.
int RunCommandFile(const std::string& path) {
  std::FILE* f = OpenRegularFile(path);
  if (!f) return -1;
  int r = RunUpdateControlFile(f, GetSettings().rmdirGuardSuffix);
  std::fclose(f);
  return r;
}

size_t InstallNewFiles(const std::string& folder) {
  std::vector<DirEntry> found = ListMatches(folder, "*_new", 1 + kMaxNewFilesAfterFirst);
  size_t count = 0;
  for (const DirEntry& e : found) {
    if (!e.isFile) continue;
    InstallNewFile(JoinPath(folder, e.name));
    ++count;
  }
  return count;
}

void WalkSubfolders(const std::string& folder, std::set<std::pair<u64, u64>>* seen) {
  for (const DirEntry& e : ListMatches(folder, "*.", kMaxSubfolderEntries)) {
    if (e.isDir && e.name[0] != '.') WalkUpdateFolder(JoinPath(folder, e.name), seen);
  }
}

bool MarkSeen(const std::string& folder, std::set<std::pair<u64, u64>>* seen) {
  struct stat sb {};
  if (::lstat(folder.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
  return seen->insert({static_cast<u64>(sb.st_dev), static_cast<u64>(sb.st_ino)}).second;
}

}  // namespace

void InstallNewFile(const std::string& path) {
  if (path.size() < 5 || path.size() > kMaxUpdatePath) return;
  std::string literal = path.substr(0, path.size() - 4);
  auto [dir, name] = SplitPath(literal);
  // "LUMO.DLL_NEW" replaces an existing "lumo.dll": names on the sites that write these files have no case.
  std::string target = FindName(dir, name);
  if (NeedsKeptCopy(target)) {
    std::string kept = target + "_old";
    if (kept.size() <= kMaxUpdatePath) {
      kept = FindName(SplitPath(kept).first, SplitPath(kept).second);
      // The first copy of a day survives the later updates of that day.
      if (!FromToday(kept)) (void)ReplaceFileCopy(target, kept);
    }
  }
  if (ReplaceFileCopy(path, target).ok()) ::unlink(path.c_str());
}

void WalkUpdateFolder(const std::string& folder, std::set<std::pair<u64, u64>>* seen) {
  if (!MarkSeen(folder, seen)) return;
  InstallNewFiles(folder);
  WalkSubfolders(folder, seen);
}

void RunUpdateStep() {
  std::string pre = FindName(".", "upgradepre.ctl_new");
  int preResult = RunCommandFile(pre);
  if (preResult == 0) return;  // a "wait" holds back the whole step
  if (preResult == 1) ::unlink(FindName(".", "upgradepre.ctl").c_str());

  size_t count = InstallNewFiles(".");
  if (count <= 2) {
    std::string trigger = FindName(".", "bisupd.trig");
    if (std::FILE* f = OpenRegularFile(trigger)) {
      std::fclose(f);
      ++count;
      ::unlink(trigger.c_str());
    }
  }
  if (count > 0) {
    std::set<std::pair<u64, u64>> seen;
    MarkSeen(".", &seen);
    WalkSubfolders(".", &seen);
  }

  std::string post = FindName(".", "upgradepost.ctl");
  if (RunCommandFile(post) >= 0) ::unlink(post.c_str());
}

}  // namespace lw::launcher
