// SHA-256 (FIPS 180-4) and HMAC-SHA-256 with lower-case hexadecimal results. An object is one hash state;
// it belongs to one thread at a time.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::foundation {

class HMAC_SHA256 {
 public:
  HMAC_SHA256() { Init(); }
  virtual ~HMAC_SHA256() = default;

  // Back to the initial state: no bytes processed, nothing buffered.
  void Init();
  // Feeds `length` bytes; full 64-byte blocks go through the transform, the rest waits in the buffer.
  void Update(const u8* data, u32 length);
  // Pads, finishes and writes the 32-byte digest. The object must be re-initialised before reuse.
  void FinalRaw(u8 out[32]);
  // The digest as 64 lower-case hexadecimal characters.
  std::string FinalHex();

  // Reset, hash the input, and return the hexadecimal digest.
  std::string HashHex(const u8* data, u32 length);
  std::string HashHex(const char* text);

  // HMAC-SHA-256 of the bytes under a 32-byte key (padded with 32 zero bytes to the 64-byte block).
  std::string HmacHex(const u8* data, u32 length, const u8 key[32]);
  static void HmacRaw(const u8* data, u32 length, const u8 key[32], u8 out[32]);

  u64 processed() const { return processed_; }
  u32 buffered() const { return buffered_; }

 private:
  void Transform(const u8* block);

  u64 processed_;  // bytes already run through the transform (whole blocks)
  u32 buffered_;   // bytes waiting in buffer_ (0..63)
  u8 buffer_[64];
  u32 state_[8];
};

// Parses a key given as hexadecimal text (2..65 digits, read in pairs from the first key byte; an odd last
// digit is read alone, a 65th is ignored). Returns false for a null, too short, too long or non-hexadecimal text: a MAC under
// an accidental all-zero key would look valid, so such texts are refused instead.
bool ParseHmacKeyHex(const char* text, u8 key[32]);

// HMAC-SHA-256 of `length` bytes under a key given as hexadecimal text; empty when the key text is refused.
std::string HmacSha256Hex(const u8* data, u32 length, const char* hex_key);

}  // namespace lw::foundation
