// The start-up error record file "lumowin_errorfile.bin" in the current folder: one "DATS" record per
// engine start that failed and could say why, appended and never read by the launcher.
//
// Record: "DATS", u32 length (header included), then five named-field groups in this order:
//   105 "LogDt"       '.' packed local date-time (years 1973-2036 only: later dates are clamped)
//   120 "CommandLine" 't' (up to 127 bytes) or 's'
//   110 "FinalStatus" 'E' i32
//   111 "Msg1"        't' or 's', at most 1999 bytes
//   112 "Msg2"        't' or 's', at most 1999 bytes
// Group: '*', u32 L (bytes from this word to the group's end), item 02 u8 n name, item 01 field.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::launcher {

inline constexpr const char* kStartupErrorFile = "lumowin_errorfile.bin";
// The file is deleted before an engine start when it is larger than this.
inline constexpr i64 kStartupErrorFileLimit = 100000;
// Longest engine message kept in a record.
inline constexpr size_t kStartupErrorMessageMax = 1999;

// The bytes of one record (the date from the record library's clock, local time).
std::vector<u8> BuildStartupErrorRecord(const std::string& commandLine, i32 finalStatus, const std::string& msg1,
                                        const std::string& msg2);

// Appends one record to the file in the current folder with a single write on a file opened for
// appending, so records of two launchers never interleave. false when it could not be written (the
// record is then lost; the caller goes on).
bool WriteStartupErrorRecord(const std::string& commandLine, i32 finalStatus, const std::string& msg1,
                             const std::string& msg2);

// Deletes the file when its size cannot be read or is above the limit; errors are ignored.
void TrimStartupErrorFile();

}  // namespace lw::launcher
