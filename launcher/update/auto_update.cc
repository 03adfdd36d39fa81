#include "launcher/update/auto_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "launcher/update/update_clock.h"
#include "launcher/update/update_commands.h"
#include "launcher/update/update_files.h"
#include "platform/exe_path.h"
#include "platform/file_trust.h"
#include "platform/folder_writer.h"

namespace lw::launcher {

using namespace internal;  // the update files' helpers

namespace {

// Splits "sub/dir/*.dll" into its folder components and the name pattern; false when a component
// would climb out of the auto-update folder or the pattern is absolute.
bool SplitPattern(const std::string& pattern, std::vector<std::string>* dirs, std::string* namePattern) {
  if (pattern.empty() || pattern[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = pattern.find('/', start);
    std::string part = pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      *namePattern = part;
      return !part.empty();
    }
    if (part == "..") return false;
    if (!part.empty() && part != ".") dirs->push_back(part);
    start = slash + 1;
  }
}

}  // namespace

namespace {

constexpr const char* kSetAsideSuffix = ".untrusted";

// Copies the matches of one pattern. Every folder on the way, in the auto-update folder and in the
// working folder, is opened without following a link, and all work is relative to those descriptors:
// a linked folder is never entered, so nothing outside the two trees is read, written or removed.
void CopyPattern(int autoDir, const std::string& pattern, const std::vector<std::string>& excluded,
                 const UpdateGuard& guard) {
  std::vector<std::string> dirs;
  std::string namePattern;
  if (!SplitPattern(pattern, &dirs, &namePattern)) return;
  plat::UniqueFd src = OpenFolderAt(autoDir, ".");
  plat::UniqueFd dst = OpenFolderAt(AT_FDCWD, ".");
  std::string relDir = ".";
  for (const std::string& d : dirs) {
    if (src.valid()) src = OpenFolderAt(src.Get(), FindNameAt(src.Get(), d));
    if (dst.valid()) dst = OpenFolderAt(dst.Get(), FindNameAt(dst.Get(), d));
    relDir = JoinPath(relDir, d);
    // Every folder the updates come from must be one that nobody else can write.
    if (src.valid()) {
      if (plat::Status st = plat::CheckOwnerOnlyFolder(src.Get(), "autoupdate/" + relDir); !st.ok()) {
        std::fprintf(stderr, "lumowin: auto-update from %s not used: %s\n", relDir.c_str(), st.ToString().c_str());
        return;
      }
    }
  }
  if (!src.valid()) return;
  if (dst.valid()) SweepStaleTemporaries(dst.Get());
  for (const DirEntry& e : ListMatchesAt(src.Get(), namePattern, static_cast<size_t>(-1))) {
    if (!e.isFile || e.name.ends_with(kSetAsideSuffix)) continue;
    std::string rel = JoinPath(relDir, e.name);
    bool isExcluded = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& x) { return SameNoCase(rel, x); });
    if (isExcluded) {
      ::unlinkat(src.Get(), e.name.c_str(), 0);
      continue;
    }
    if (!dst.valid()) continue;  // no such folder here (or a link): the file stays for a later start
    plat::UniqueFd in(::openat(src.Get(), e.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in.valid()) continue;
    if (plat::Status st = CheckUpdateInput(src.Get(), in.Get(), "autoupdate/" + rel); !st.ok()) {
      SetInputAside(src.Get(), e.name, "autoupdate/" + rel, st.ToString());
      continue;
    }
    plat::Status st = ReplaceFromFd(in.Get(), dst.Get(), FindNameAt(dst.Get(), e.name), rel, guard);
    if (st.ok()) {
      ::unlinkat(src.Get(), e.name.c_str(), 0);
    } else if (st.os_error() == kNotTrustedError) {
      // Not tried again: the installed file stays and the start goes on without a prompt.
      std::string aside = e.name + kSetAsideSuffix;
      bool moved = ::renameat(src.Get(), e.name.c_str(), src.Get(), aside.c_str()) == 0;
      std::fprintf(stderr, "lumowin: auto-update %s not installed (not trusted)%s\n", rel.c_str(),
                   moved ? ("; set aside as " + aside).c_str() : "");
    } else {
      // An update that could not be copied stays for the next start instead of being lost.
      std::fprintf(stderr, "lumowin: auto-update %s waits: %s\n", rel.c_str(), st.ToString().c_str());
    }
  }
}

}  // namespace

void CopyAutoUpdateFiles(const std::string& autoDir, const std::string& pattern,
                         const std::vector<std::string>& excluded) {
  plat::UniqueFd dir = OpenFolderPath(autoDir);
  if (!dir.valid()) return;
  if (plat::Status st = plat::CheckOwnerOnlyFolder(dir.Get(), autoDir); !st.ok()) {
    std::fprintf(stderr, "lumowin: auto-update not used: %s\n", st.ToString().c_str());
    return;
  }
  const UpdateGuard guard;
  CopyPattern(dir.Get(), pattern, excluded, guard);
}

void RunAutoUpdate() {
  // The lane it copies into is one nobody but root or us may write.
  plat::HeldFolder lane;
  if (plat::Status st = plat::HeldFolder::OpenCurrent(plat::CurrentFolder(), &lane); !st.ok()) {
    if (st.os_error() != ENOENT) std::fprintf(stderr, "lumowin: auto-update not run: %s\n", st.message().c_str());
    return;
  }
  plat::UniqueFd autoDir = OpenFolderAt(AT_FDCWD, FindNameAt(AT_FDCWD, "autoupdate"));
  if (!autoDir.valid()) return;  // none, or a link: never followed
  // Only a folder and a control file that nobody but us or root could have filled are used.
  if (plat::Status st = plat::CheckOwnerOnlyFolder(autoDir.Get(), "autoupdate"); !st.ok()) {
    std::fprintf(stderr, "lumowin: auto-update not used: %s\n", st.ToString().c_str());
    return;
  }
  const std::string ctl = FindNameAt(autoDir.Get(), "sorvelauto.ctl");
  std::FILE* f = OpenRegularFileAt(autoDir.Get(), ctl);
  if (!f) return;
  if (plat::Status st = CheckUpdateInput(autoDir.Get(), ::fileno(f), "autoupdate/" + ctl); !st.ok()) {
    std::fclose(f);
    SetInputAside(autoDir.Get(), ctl, "autoupdate/" + ctl, st.ToString());
    return;
  }

  bool mayApply = true;
  std::vector<std::string> patterns;
  std::string line;
  bool overlong = false;
  const LocalTime now = NowLocal();
  while (ReadTextLine(f, kMaxCommandLine, &line, &overlong)) {
    if (overlong) continue;
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size() || line[i] == ';' || line[i] == '!' || line[i] == '/') continue;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    std::string keyword = line.substr(start, i - start);
    for (char& ch : keyword) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string argument = i < line.size() ? line.substr(i + 1) : std::string();
    if (keyword == "after") {
      LocalTime when;
      if (ParseAfterDate(argument, &when) && when > now) mayApply = false;
    } else if (keyword == "file" && !argument.empty()) {
      std::replace(argument.begin(), argument.end(), '\\', '/');
      patterns.push_back(argument);
    }
  }
  std::fclose(f);
  if (!mayApply) return;

  if (patterns.empty()) patterns.push_back("*");
  const std::vector<std::string> excluded = {"sorvelauto.ctl"};
  const UpdateGuard guard;
  for (const std::string& p : patterns) CopyPattern(autoDir.Get(), p, excluded, guard);
}

}  // namespace lw::launcher
