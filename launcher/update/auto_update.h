// Auto-update: files left in the "autoupdate" sub-folder of the current folder, with its control file
// "sorvelauto.ctl", are copied into the current folder (optionally only after a date, optionally only
// those matching "file" patterns) and removed from the sub-folder. Never fails the start-up.
#pragma once

#include <string>
#include <vector>

namespace lw::launcher {

// Runs the auto-update in the current folder; every failure is passed over.
void RunAutoUpdate();

// Copies the files matching `pattern` (relative to the "autoupdate" folder `autoDir`, which is relative
// to the current folder) to the same relative place in the current folder and removes each source that
// was copied or whose destination is one of `excluded` (compared without regard to case). A source
// whose copy failed stays for the next start. A pattern that would leave `autoDir` is refused.
void CopyAutoUpdateFiles(const std::string& autoDir, const std::string& pattern,
                         const std::vector<std::string>& excluded);

}  // namespace lw::launcher
