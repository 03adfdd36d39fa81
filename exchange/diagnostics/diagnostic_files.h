// The files the diagnostics write (flow logs, pre-crash and crash reports, trace files) all live in one
// process-wide folder: the working folder unless a test or the program sets another.
//
// Their names are fixed and predictable, so they are opened with care: never through a symbolic link,
// never blocking on a FIFO, created owner-only (0600), and an existing file is written only when it is a
// regular file of ours with a single link (a planted hard link to another file is left alone).
// Allocation-free, so the crash handler can use it.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// Sets the folder for every later diagnostic file (null or "" = the working folder). Meant for start-up
// and tests; the text is copied and the folder opened now (a folder that cannot be opened takes no file).
void SetDiagnosticsFolder(const char* folder);

// The path of a diagnostic file in out (NUL-terminated); false when it does not fit.
bool DiagnosticPath(const char* name, char* out, size_t size);

enum class DiagnosticOpen {
  kReplace,         // created when missing, emptied when present
  kAppend,          // created when missing, written at its end
  kAppendExisting,  // written at its end only when it exists already
};

// A write-only descriptor (close-on-exec) of the file, or -1 (errno set) when it cannot be opened safely.
// `name` is a plain file name (no '/').
int OpenDiagnosticFile(const char* name, DiagnosticOpen mode);

}  // namespace lw::exchange
