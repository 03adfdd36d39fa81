/*
 * Runs the commands of an update control file one after another, relative to a descriptor of the
 * lane folder. The public entry opens the current folder as that lane and hands it, with one guard
 * for the whole run, to the internal form that holds the loop. A command that fails does not end
 * the run; only a "wait" whose time has not passed stops it early, with 0. The line reader is also
 * used by the auto-update's control file.
 */
#include "launcher/update/update_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "launcher/update/update_clock.h"
#include "launcher/update/update_files.h"

namespace lw::launcher {

using namespace internal;  // the update files' helpers

namespace {

struct Command {
  std::string keyword;  // lower case
  std::string argument;
  bool valid = false;   // false for comments, empty and over-long lines
};

Command ParseCommand(const std::string& line, bool overlong) {
  Command c;
  // A comment sign counts only in the first column; behind blanks it becomes part of a keyword
  // that matches no command.
  if (overlong || line.empty() || line[0] == ';' || line[0] == '/' || line[0] == '!') return c;
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t start = i;
  while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  if (i == start) return c;
  c.keyword = line.substr(start, i - start);
  // The cast is needed because tolower is undefined for negative values, which a plain char above
  // 127 can have.
  for (char& ch : c.keyword) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Everything after that character belongs to the argument, so names with blanks need no quotes:
  // "delete a b.txt" names "a b.txt".
  if (i < line.size()) c.argument = line.substr(i + 1);  // behind the one character that ended the keyword
  // Update files come from Windows sites: their paths use backslashes.
  std::replace(c.argument.begin(), c.argument.end(), '\\', '/');
  c.valid = true;
  return c;
}

}  // namespace

namespace internal {

// Returns false only when nothing is left to read, so a last line without a line end still counts.
// An empty line returns true with an empty text.
bool ReadTextLine(std::FILE* file, size_t limit, std::string* line, bool* overlong) {
  line->clear();
  *overlong = false;
  int ch = std::getc(file);
  if (ch == EOF) return false;
  while (ch != EOF && ch != '\n') {
    // One character beyond the limit is kept as the sign of an overlong line; the rest is read and
    // dropped, so the next call starts on a new line. With a limit of 4, "abcdef" is stored as
    // "abcde", reported as overlong and cut to "abcd".
    if (line->size() < limit + 1) line->push_back(static_cast<char>(ch));
    ch = std::getc(file);
  }
  // Removed before the length is tested, so a line of exactly `limit` characters with a Windows
  // line end is not overlong.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  if (line->size() > limit) {
    *overlong = true;
    line->resize(limit);
  }
  return true;
}

}  // namespace internal

int RunUpdateControlFile(std::FILE* file, const std::string& rmdirGuardSuffix) {
  const UpdateGuard guard;
  plat::UniqueFd lane = OpenFolderAt(AT_FDCWD, ".");
  if (!lane.valid()) return 1;
  return RunUpdateControlFile(file, rmdirGuardSuffix, guard, lane.Get());
}

namespace {

void Report(const std::string& keyword, const plat::Status& st) {
  // A missing file is passed over without a message, so deleting what is already gone stays quiet.
  if (!st.ok() && st.os_error() != ENOENT)
    std::fprintf(stderr, "lumowin: %s: %s\n", keyword.c_str(), st.ToString().c_str());
}

}  // namespace

int internal::RunUpdateControlFile(std::FILE* file, const std::string& rmdirGuardSuffix, const UpdateGuard& guard,
                                   int lane) {
  // The suffix becomes part of the keyword, in lower case like the parsed keywords: with "X1" only
  // "rmdirx1" removes folders, and a plain "rmdir" is ignored.
  std::string rmdirKeyword = "rmdir" + rmdirGuardSuffix;
  for (char& ch : rmdirKeyword) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  std::string line;
  bool overlong = false;
  while (ReadTextLine(file, kMaxCommandLine, &line, &overlong)) {
    Command c = ParseCommand(line, overlong);
    if (!c.valid) continue;
    if (c.keyword == "move" || c.keyword == "copy") {
      // The next line is the destination; whatever it is, it is used up here and never run.
      std::string toLine;
      bool toOverlong = false;
      // The file ended before a destination came, so the move or copy is dropped and the run ends
      // normally.
      if (!ReadTextLine(file, kMaxCommandLine, &toLine, &toOverlong)) break;
      Command to = ParseCommand(toLine, toOverlong);
      if (!to.valid || to.keyword != "to" || to.argument.empty()) continue;
      // Tested only after the destination line has been read; skipping earlier would leave that
      // line to be taken as a command.
      if (c.argument.empty() || c.argument.size() > kMaxSourcePath) continue;
      Report(c.keyword, c.keyword == "move" ? MoveReplace(lane, c.argument, to.argument, guard)
                                            : ReplaceFileCopy(lane, c.argument, to.argument, guard));
      continue;
    }
    if (c.argument.empty()) continue;
    if (c.keyword == "delete") {
      Report(c.keyword, DeleteLaneFile(lane, c.argument, guard));
    } else if (c.keyword == "wait") {
      // The commands above this line have already been carried out; those below it are left
      // undone.
      if (!WaitTimePassed(c.argument, NowLocal())) return 0;
    } else if (c.keyword == "mkdir" || c.keyword == rmdirKeyword) {
      std::string name, why;
      // Opens the folder that is to hold the last component and gives that component in `name`, so
      // the calls below act on a single name within an open folder.
      plat::UniqueFd dir = OpenLaneParent(lane, c.argument, &name, &why);
      if (!dir.valid()) {
        Report(c.keyword, plat::Status::Error(why));
      } else if (c.keyword == "mkdir") {
        (void)::mkdirat(dir.Get(), name.c_str(), 0755);
      } else {
        (void)::unlinkat(dir.Get(), name.c_str(), AT_REMOVEDIR);  // an empty folder only
      }
    }
  }
  return 1;
}

}  // namespace lw::launcher
