// The result codes of the code-signature check (trust_codes.h) in words, for people: what the result
// means and what to do about it.
#pragma once

#include "platform/types.h"

namespace plat {

struct TrustResultWords {
  const char* meaning;  // e.g. "the file carries no signature"
  const char* advice;   // what to do; empty for a trusted file
};

// The words for a check's result and, where the result alone is too coarse (no signature), its last
// error. An unknown code gets general words.
TrustResultWords DescribeTrustResult(u32 result, u32 lastError);

}  // namespace plat
