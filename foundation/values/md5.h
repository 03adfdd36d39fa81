// MD5 message digest (RFC 1321). Used as a fingerprint and for identifiers, never for security.
// A context belongs to one thread at a time.
#pragma once

#include <cstdio>

#include "platform/types.h"

namespace lw::foundation {

class MD5Context {
 public:
  MD5Context() { Init(); }
  // Digests the whole stream from its current position and finalizes. Takes ownership of the stream: it
  // is closed here, whatever happens.
  explicit MD5Context(FILE* stream);

  void Init();
  // Adds bytes; ignored once finalized.
  void Update(const void* data, u32 length);
  // Adds the rest of the stream (unless finalized) without finalizing. Takes ownership: closes the stream.
  void UpdateFromFile(FILE* stream);
  // Pads, appends the bit count and stores the digest; a second call does nothing.
  void Finalize();

  // The 16 digest bytes; returns 16. Before Finalize only a single 0 byte is written and 0 returned.
  i32 GetDigest(unsigned char* out) const;
  // 32 lower-case hex digits and a NUL (33 bytes); "" before Finalize.
  void GetHexDigest(char* out) const;
  bool IsFinalized() const { return finalized_ != 0; }

 private:
  void Transform(const u8* block);

  u32 state_[4];
  u32 count_[2];  // bits processed, low word first
  u8 buffer_[64];
  u8 digest_[16];
  u8 finalized_;
};

}  // namespace lw::foundation
