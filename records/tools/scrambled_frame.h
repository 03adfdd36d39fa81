// The "SCRB" frame a host transport wraps a request in when the server's authorisation carries a key,
// and the holder of such a key.
//
// The frame is obfuscation that a peer holding the same key undoes, not protection: the salt travels in
// clear and nothing checks the result. The key is run-time data (never built in), is never written to
// traces, and its copy is cleared before its memory is released.
//
// Frame (replacing a transmit buffer of n >= 8 bytes):
//   offset 0   4 bytes  "SCRB"
//   offset 4   u32      frame length = n + 12
//   offset 8   u32      (salt << 16) | kind
//   offset 12  u32      0
//   offset 16  n - 4    payload: the record without its length word (tag, then bytes 8..n), rotated
//                       left by salt mod (n - 4) and each byte added to the key byte that follows in a
//                       repeating key starting at salt mod keyLength
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

// The salt of each frame is the low 16 bits of the process clock's tick count plus a random number
// (platform/clock.h), so a test clock fixes it.

class QornLibKeyBlob {
 public:
  QornLibKeyBlob() = default;
  ~QornLibKeyBlob();
  QornLibKeyBlob(const QornLibKeyBlob&) = delete;
  QornLibKeyBlob& operator=(const QornLibKeyBlob&) = delete;

  // Releases the previous copy (cleared first) and keeps kind and a copy of the length bytes.
  void Set(u32 kind, const u8* data, i32 length);
  // Releases the previous copy and keeps kind and the caller's bytes themselves: they stay the caller's,
  // so they are neither cleared nor freed here.
  void Borrow(u32 kind, const u8* data, i32 length);
  // Whether the bytes held are an own copy (false for borrowed bytes and for none).
  bool Owns() const { return owned_; }

  const u8* GetData() const { return data_; }
  i32 GetLength() const { return length_; }
  u32 GetKind() const { return kind_; }

 private:
  void Release();

  u8* data_ = nullptr;  // written only when owned_
  i32 length_ = 0;
  u32 kind_ = 0;
  bool owned_ = false;
};

class QornLibClient;

// Wraps the client's transmit record (n >= 8 bytes) in the frame above, in place.
void ScrambleFrame(QornLibClient& client, u32 kind, const u8* key, i32 keyLength);
// Rebuilds the record of a frame in the client's (emptied) receive buffer; 1, or 0 for a malformed
// frame or an empty key.
i32 UnscrambleFrame(QornLibClient& client, const u8* frame, i32 frameLength, const u8* key, i32 keyLength);

}  // namespace lw::records
