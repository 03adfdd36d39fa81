#include "launcher/update/update_step.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "launcher/base/settings.h"
#include "launcher/update/update_clock.h"
#include "launcher/update/update_commands.h"
#include "launcher/update/update_files.h"
#include "platform/exe_path.h"
#include "platform/folder_writer.h"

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

bool FromToday(int dir, const std::string& name) {
  struct stat sb {};
  if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return false;
  LocalTime made = ToLocal(static_cast<i64>(sb.st_mtim.tv_sec));
  LocalTime now = NowLocal();
  return made.year == now.year && made.month == now.month && made.day == now.day;
}

// Runs a command file that can be opened and that only we or root could have written, with its paths
// inside the lane `dir`; -1 when there is none to run (one that may not be used is set aside).
int RunCommandFile(int dir, const std::string& name, const UpdateGuard& guard) {
  std::FILE* f = OpenRegularFileAt(dir, name);
  if (!f) return -1;
  if (plat::Status st = CheckUpdateInput(dir, ::fileno(f), name); !st.ok()) {
    std::fclose(f);
    SetInputAside(dir, name, name, st.ToString());
    return -1;
  }
  int r = RunUpdateControlFile(f, GetSettings().rmdirGuardSuffix, guard, dir);
  std::fclose(f);
  return r;
}

// An update that must not be installed is renamed so that no later start tries it again.
void SetAside(int dir, const std::string& shownDir, const std::string& newName, const char* suffix,
              const std::string& why) {
  std::string aside = newName + suffix;
  bool moved = ::renameat(dir, newName.c_str(), dir, aside.c_str()) == 0;
  std::fprintf(stderr, "lumowin: update %s not installed (%s); %s\n", JoinPath(shownDir, newName).c_str(), why.c_str(),
               moved ? ("set aside as " + aside).c_str() : "left in place");
}

void InstallNewFileAt(int dir, const std::string& shownDir, const std::string& newName, const UpdateGuard& guard) {
  const std::string shownNew = JoinPath(shownDir, newName);
  if (shownNew.size() < 5 || shownNew.size() > kMaxUpdatePath || newName.size() <= 4) return;
  // "LUMO.DLL_NEW" replaces an existing "lumo.dll": names on the sites that write these files have no case.
  const std::string target = FindNameAt(dir, newName.substr(0, newName.size() - 4));
  const std::string shownTarget = JoinPath(shownDir, target);
  plat::UniqueFd src(::openat(dir, newName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat sb {};
  if (!src.valid() || ::fstat(src.Get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return;
  // Another user's update, or one another user could have changed, is never installed.
  if (plat::Status st = CheckUpdateInput(dir, src.Get(), shownNew); !st.ok()) {
    SetInputAside(dir, newName, shownNew, st.ToString());
    return;
  }
  if (std::string why = guard.Protected(dir, target); !why.empty()) {
    SetAside(dir, shownDir, newName, ".refused", why + " is never replaced by an update");
    return;
  }

  if (NeedsKeptCopy(target)) {
    std::string kept = target + "_old";
    if (JoinPath(shownDir, kept).size() <= kMaxUpdatePath) {
      kept = FindNameAt(dir, kept);
      plat::UniqueFd current(::openat(dir, target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (!current.valid() && errno != ENOENT) return;  // the current file cannot be kept: keep the update
      // The first copy of a day survives the later updates of that day. Without a kept copy the
      // update waits: the previous version must never be lost to a full disk.
      if (current.valid() && !FromToday(dir, kept)) {
        plat::Status st = ReplaceFromFd(current.Get(), dir, kept, JoinPath(shownDir, kept), guard, true);
        if (!st.ok()) {
          std::fprintf(stderr, "lumowin: update %s waits: %s\n", shownNew.c_str(), st.ToString().c_str());
          return;
        }
      }
    }
  }
  plat::Status st = ReplaceFromFd(src.Get(), dir, target, shownTarget, guard);
  if (st.ok()) {
    ::unlinkat(dir, newName.c_str(), 0);
  } else if (st.os_error() == kNotTrustedError) {
    SetAside(dir, shownDir, newName, ".untrusted", "its signature does not verify; the installed file stays");
  }
}

size_t InstallNewFiles(int dir, const std::string& shownDir, const UpdateGuard& guard) {
  std::vector<DirEntry> found = ListMatchesAt(dir, "*_new", 1 + kMaxNewFilesAfterFirst);
  size_t count = 0;
  for (const DirEntry& e : found) {
    if (!e.isFile) continue;
    InstallNewFileAt(dir, shownDir, e.name, guard);
    ++count;
  }
  return count;
}

void WalkFolderAt(int dir, const std::string& shownDir, std::set<std::pair<u64, u64>>* seen, const UpdateGuard& guard);

void WalkSubfolders(int dir, const std::string& shownDir, std::set<std::pair<u64, u64>>* seen,
                    const UpdateGuard& guard) {
  for (const DirEntry& e : ListMatchesAt(dir, "*.", kMaxSubfolderEntries)) {
    if (!e.isDir || e.name[0] == '.') continue;
    // Opened without following a link: a folder exchanged for a link since the listing is not entered.
    plat::UniqueFd sub = OpenFolderAt(dir, e.name);
    if (sub.valid()) WalkFolderAt(sub.Get(), JoinPath(shownDir, e.name), seen, guard);
  }
}

bool MarkSeen(int dir, std::set<std::pair<u64, u64>>* seen) {
  struct stat sb {};
  if (::fstat(dir, &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
  return seen->insert({static_cast<u64>(sb.st_dev), static_cast<u64>(sb.st_ino)}).second;
}

void WalkFolderAt(int dir, const std::string& shownDir, std::set<std::pair<u64, u64>>* seen, const UpdateGuard& guard) {
  if (!MarkSeen(dir, seen)) return;
  SweepStaleTemporaries(dir);
  InstallNewFiles(dir, shownDir, guard);
  WalkSubfolders(dir, shownDir, seen, guard);
}

}  // namespace

void InstallNewFile(const std::string& path) {
  if (path.size() < 5 || path.size() > kMaxUpdatePath) return;
  auto [folder, name] = SplitPath(path);
  plat::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  UpdateGuard guard;
  InstallNewFileAt(dir.Get(), folder, name, guard);
}

void WalkUpdateFolder(const std::string& folder, std::set<std::pair<u64, u64>>* seen) {
  plat::UniqueFd dir = OpenFolderPath(folder);
  if (!dir.valid()) return;
  UpdateGuard guard;
  WalkFolderAt(dir.Get(), folder, seen, guard);
}

void RunUpdateStep() {
  // A lane anyone but root or us may write (sticky or not) holds nothing the update step trusts, and
  // gets nothing written into it.
  plat::HeldFolder lane;
  if (plat::Status st = plat::HeldFolder::OpenCurrent(plat::CurrentFolder(), &lane); !st.ok()) {
    if (st.os_error() != ENOENT) std::fprintf(stderr, "lumowin: update step not run: %s\n", st.message().c_str());
    return;
  }
  const int dir = lane.fd();
  const UpdateGuard guard;
  // What an earlier, killed update left behind goes first.
  SweepStaleTemporaries(dir);

  int preResult = RunCommandFile(dir, FindNameAt(dir, "upgradepre.ctl_new"), guard);
  if (preResult == 0) return;  // a "wait" holds back the whole step
  if (preResult == 1) ::unlinkat(dir, FindNameAt(dir, "upgradepre.ctl").c_str(), 0);

  size_t count = InstallNewFiles(dir, ".", guard);
  if (count <= 2) {
    std::string trigger = FindNameAt(dir, "bisupd.trig");
    if (std::FILE* f = OpenRegularFileAt(dir, trigger)) {
      std::fclose(f);
      ++count;
      ::unlinkat(dir, trigger.c_str(), 0);
    }
  }
  if (count > 0) {
    std::set<std::pair<u64, u64>> seen;
    MarkSeen(dir, &seen);
    WalkSubfolders(dir, ".", &seen, guard);
  }

  std::string post = FindNameAt(dir, "upgradepost.ctl");
  if (RunCommandFile(dir, post, guard) >= 0) ::unlinkat(dir, post.c_str(), 0);
}

}  // namespace lw::launcher
