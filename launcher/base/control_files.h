// The "virtual:" lines of the lane and site control files, as the launcher reads them before it loads
// the engine. Every other line belongs to the engine and is left alone.
#pragma once

#include <string>
#include <vector>

namespace lw::launcher {

struct EngineControl {
  std::vector<std::string> dlls;  // "virtual:dll" values, in the order read
  std::string work_path;          // the last "virtual:workpath" value
};

// Applies one line: it takes part when its first 8 characters are "virtual:" in any case; the key is
// the text before the first '=' (compared in lower case, not trimmed), the value the text after it.
// A work-path line changes `control` only when `apply_work_path` is true.
void ApplyControlLine(const std::string& line, bool apply_work_path, EngineControl* control);

// Reads one control file line by line (one trailing CR dropped per line; lines longer than 32 KiB are
// cut there). A file that cannot be opened, or that is not a regular file (a pipe, folder or device:
// passed over with a message, never waited on), contributes nothing; so does one in a folder that anyone
// but root or this user may write (sticky or not), or one that anyone else may write (the message names
// the folder or file and its owner). False when it was not read.
bool ReadControlFile(const std::string& path, bool apply_work_path, EngineControl* control);

}  // namespace lw::launcher
