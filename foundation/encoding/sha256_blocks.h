// The SHA-256 compression function over whole 64-byte blocks, in three forms: portable C++, the CPU's SHA
// extensions, and scalar rounds over a message schedule made with AVX2. The hash object calls Sha256Blocks,
// which runs whichever form was chosen at first use; the forms are public so that tests and benchmarks can
// run each one.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::foundation {

using Sha256BlocksFn = void (*)(u32 state[8], const u8* data, size_t blocks);

extern const u32 kSha256Round[64];

void Sha256BlocksPortable(u32 state[8], const u8* data, size_t blocks);
// Scalar rounds over a message schedule computed with AVX2 vectors, two blocks at a time. Only to be
// called where Sha256VectorScheduleAvailable() is true.
void Sha256BlocksVectorSchedule(u32 state[8], const u8* data, size_t blocks);
bool Sha256VectorScheduleAvailable();
// Only to be called where Sha256ShaExtensionsAvailable() is true (the instructions fault elsewhere).
void Sha256BlocksShaExtensions(u32 state[8], const u8* data, size_t blocks);

// CPUID says the SHA extensions and SSE4.1 (used to arrange the state) are there.
bool Sha256ShaExtensionsAvailable();

// Runs the form chosen once, at the first call: the extensions where the CPU has them, else the AVX2
// schedule where it has AVX2 and BMI2, else portable code.
void Sha256Blocks(u32 state[8], const u8* data, size_t blocks);

}  // namespace lw::foundation
