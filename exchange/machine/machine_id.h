// The machine identity: 16 bytes from facts of the file system and the computer name, as a label of
// event records (nothing compares it with a stored value). Thread-safe.
//
//   byte 0      10
//   byte 1      0
//   bytes 2-5   volume serial of the working folder's file system (u32 LE)
//   bytes 6-9   the working folder's inode number, high 32 bits (u32 LE)
//   bytes 10-13 the same, low 32 bits (u32 LE)
//   bytes 14-15 sum modulo 2^16 of the computer name's bytes, each as a signed 8-bit value (u16 LE)
// Bytes 2-13 are 0 when the folder cannot be opened, 14-15 when the name cannot be had.
#pragma once

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

constexpr i32 kMachineIdSize = 16;
constexpr i32 kMachineIdTextSize = 26;  // base-32 characters of 16 bytes

// From the current working folder and the computer name.
void ComputeMachineId(u8 id[kMachineIdSize]);
// From the given folder and name (null: not available).
void ComputeMachineIdFor(const char* folder, const char* computerName, u8 id[kMachineIdSize]);

// A new "DATS" record {100 = 10, 113 = the id's base-32 text}; the caller owns it. Null when it cannot
// be allocated.
records::QornLibClient* MakeMachineIdRecord();

// The base-32 text of the first identity this process computed (kept for the life of the process, as
// the event header uses it): 26 characters and a NUL.
const char* ProcessMachineIdText();

}  // namespace lw::exchange
