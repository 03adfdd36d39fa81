// The install trace: one line per call appended to "Trace_install.out" in the install folder (or the
// current folder before one is known). Lines are kept across runs. It may be written from any thread.
#pragma once

#include <string>

namespace lw::launcher {

inline constexpr char kInstallTraceFile[] = "Trace_install.out";

// The folder the trace goes to from now on, process-wide; empty: the current folder.
void SetInstallTraceFolder(const std::string& folder);
std::string InstallTraceFolder();

// Appends `line` + CR LF in one write, so lines from several threads or processes stay whole. When the
// file cannot be opened (or its name is a link or not a regular file) the line is dropped.
void InstallTrace(const std::string& line);
void InstallTraceTo(const std::string& path, const std::string& line);

}  // namespace lw::launcher
