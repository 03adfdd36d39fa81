// SHA-256 blocks with the CPU's SHA extensions (SHA256RNDS2/MSG1/MSG2). Only these functions are compiled
// for those instructions, so the rest of the program still runs on CPUs without them; the caller checks
// CPUID first (Sha256ShaExtensionsAvailable).
#include "foundation/encoding/sha256_blocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace lw::foundation {

#if defined(__x86_64__) || defined(__i386__)

bool Sha256ShaExtensionsAvailable() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_SHA) != 0;
}

// The instructions keep the eight working variables as two vectors, ABEF and CDGH, and take the message
// schedule four words at a time; each SHA256RNDS2 does two rounds.
__attribute__((target("sha,sse4.1"))) void Sha256BlocksShaExtensions(u32 state[8], const u8* data, size_t blocks) {
  // Big-endian words of the block into lanes.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w[4];  // the schedule, four words per quarter: w[q % 4] holds words 4q..4q+3
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
      if (q < 4) {
        w[q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * q)), byte_swap);
      } else {
        // W[4q..4q+3] from the four quarters before: SHA256MSG1 adds sigma0 of W[t-15], the
        // alignment brings in W[t-7], SHA256MSG2 adds sigma1 of W[t-2].
        __m128i t = _mm_sha256msg1_epu32(w[q & 3], w[(q - 3) & 3]);
        t = _mm_add_epi32(t, _mm_alignr_epi8(w[(q - 1) & 3], w[(q - 2) & 3], 4));
        w[q & 3] = _mm_sha256msg2_epu32(t, w[(q - 1) & 3]);
      }
      __m128i wk = _mm_add_epi32(w[q & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSha256Round[4 * q])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

#else

bool Sha256ShaExtensionsAvailable() { return false; }
void Sha256BlocksShaExtensions(u32 state[8], const u8* data, size_t blocks) { Sha256BlocksPortable(state, data, blocks); }

#endif

}  // namespace lw::foundation
