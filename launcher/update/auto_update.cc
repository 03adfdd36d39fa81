#include "launcher/update/auto_update.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "launcher/update/update_clock.h"
#include "launcher/update/update_commands.h"
#include "launcher/update/update_files.h"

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

void CopyAutoUpdateFiles(const std::string& autoDir, const std::string& pattern,
                         const std::vector<std::string>& excluded) {
  std::vector<std::string> dirs;
  std::string namePattern;
  if (!SplitPattern(pattern, &dirs, &namePattern)) return;
  std::string srcDir = autoDir;
  std::string relDir = ".";
  for (const std::string& d : dirs) {
    srcDir = FindName(srcDir, d);
    relDir = JoinPath(relDir, d);
  }
  for (const DirEntry& e : ListMatches(srcDir, namePattern, static_cast<size_t>(-1))) {
    if (!e.isFile) continue;
    std::string src = JoinPath(srcDir, e.name);
    std::string dst = JoinPath(relDir, e.name);
    bool isExcluded = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& x) { return SameNoCase(dst, x); });
    auto [dstDir, dstName] = SplitPath(dst);
    // An update that could not be copied stays for the next start instead of being lost.
    if (isExcluded || ReplaceFileCopy(src, FindName(dstDir, dstName)).ok()) ::unlink(src.c_str());
  }
}

void RunAutoUpdate() {
  std::string autoDir = FindName(".", "autoupdate");
  std::FILE* f = OpenRegularFile(FindName(autoDir, "sorvelauto.ctl"));
  if (!f) return;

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
  for (const std::string& p : patterns) CopyAutoUpdateFiles(autoDir, p, excluded);
}

}  // namespace lw::launcher
