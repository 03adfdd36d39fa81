// The shared mall in a crash report: its header words, its ring directory and the records of its member
// and request rings, each record rendered as XML with its secrets masked. The mall is read as an image
// (its mapping's address and size): words that are stored three times are printed as they stand.
//
// These sections render records, which allocates: the crash report writes them after its heap-free
// sections. The ring reads are lock-free; the restart of a cursor that fell behind and the information
// record of an entry take the ring's lock, waiting for it at most kCrashRingLockBoundMs. When it is
// not had by then, the dump says so and goes on without it.
//
// Thread safety: a ring is read while its writers may be at work; no state of its own.
#pragma once

#include <cstdio>

#include "platform/types.h"

namespace lw::exchange {

class Mall;

constexpr u32 kCrashRingLockBoundMs = 500;

// Header lines from "**********************************\nMall %p\n" on.
void WriteMallHeader(FILE* file, const u8* mall, size_t bytes);
// "Mall Rings": the directory offset and every non-zero one of the 128 directory words.
void WriteMallRings(FILE* file, const u8* mall, size_t bytes);
// "Member Ring Dump": every record of the member ring with its information record.
void WriteMemberRing(FILE* file, u8* mall, size_t bytes);
// "Request Ring Dump" for ring selector 1 only (else nothing); "QERD" records are passed over unless
// flags has the value 4 set.
void WriteRequestRing(FILE* file, u8* mall, size_t bytes, i32 selector, u32 flags);

// The same over an open mall.
void WriteMallHeader(FILE* file, const Mall& mall);
void WriteMallRings(FILE* file, const Mall& mall);
void WriteMemberRing(FILE* file, const Mall& mall);
void WriteRequestRing(FILE* file, const Mall& mall, i32 selector, u32 flags);

}  // namespace lw::exchange
