// The client trace: hex dumps of what the host road sends and receives, written to
// "qornclienttrace.txt". The file holds request and reply bytes, so it is made for this user only
// (0600), never through a link, and an existing file is used only when it is a regular file of ours with
// a single link. One stream serves every host of the process; each entry is written whole under a lock.
//
// Entry forms:
//   TraceTimeStamp: "\nTime:hh:mm:ss " (local time, 24-hour clock)
//   TraceHexDump:   "\nDump Addr=<address> Len=<n>\n", then one line per 16 bytes: the line's address,
//                   four little-endian 32-bit words as "%8.8x ", and the bytes as text (0x20..0x7E as
//                   themselves, others as '.'). Addresses are 16 upper-case hex digits. The last line
//                   shows only the bytes the block has: a partial word shows its bytes right-aligned,
//                   a word past the end is blank, and the text column ends with the last byte.
//
// Thread-safe: the stream, the settings and the clocks are guarded; TraceHexDump and TraceTimeStamp
// write to the stream they are given and take no lock.
#pragma once

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/types.h"

namespace lw::transport {

inline constexpr char kClientTraceFileName[] = "qornclienttrace.txt";

void TraceTimeStamp(FILE* f);
void TraceHexDump(FILE* f, const void* data, i32 length);

// The trace's millisecond tick count; it and the time stamps read the process clock (platform/clock.h).
u32 TraceTicks();

// The folder of the trace file: empty (the default) is the current folder.
void SetClientTraceFolder(const std::string& folder);

// Opens the trace file for writing, emptied; null when it may not or cannot be opened. The diagnostics'
// file helper can take this over; null restores the own opener.
using TraceFileOpener = FILE* (*)(const std::string& path);
TraceFileOpener SetTraceFileOpener(TraceFileOpener opener);

// The process's client-trace stream, opened on first use; null when it cannot be opened (then later
// calls try again). Call with ClientTraceLock() held.
FILE* ClientTraceStream();
std::mutex& ClientTraceLock();
// Closes the stream, so that the next use opens the file again (tests, and a program changing folders).
void CloseClientTrace();

}  // namespace lw::transport
