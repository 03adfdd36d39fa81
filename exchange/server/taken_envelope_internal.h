// Where the serving step's check of a taken envelope found the request's address, kept for the reply
// to that envelope: the reply copies the address from there instead of walking the envelope's fields a
// second time. Not installed: the library alone reads it.
#pragma once

#include <cstddef>

#include "exchange/ring/envelope_fields.h"
#include "platform/types.h"

namespace lw::exchange::internal {

// One thread serves one request at a time, so one note a thread is enough; the envelope is the
// server's private copy (a buffer's transmit bytes), never the ring's.
struct TakenEnvelopeAddress {
  const u8* envelope;  // null when no note stands
  i32 length;          // the envelope's length as checked
  i32 address_at;      // the address field's value: its offset (behind its 3-byte short-text head)
  i32 address_len;
};
// Plain thread storage of a trivial type: read inline, with no wrapper call on either side.
extern __thread TakenEnvelopeAddress t_taken_envelope_address [[gnu::tls_model("initial-exec")]];

inline void ForgetTakenEnvelopeAddress() { t_taken_envelope_address.envelope = nullptr; }

// Notes the address field (`data`, `length`) the check of the sound n-byte envelope at `envelope` picked,
// when it is the short text the reply's own walk reads; else no note stands. A picked field lies within
// the envelope behind a head of two bytes at least, itself behind the 8-byte record header, so the three
// bytes in front of its value are the envelope's.
inline void NoteTakenEnvelopeAddress(const u8* envelope, i32 n, const u8* data, i32 length) {
  TakenEnvelopeAddress& t = t_taken_envelope_address;
  t.envelope = nullptr;
  if (data == nullptr || data[-3] != 't' || data[-2] != kEnvelopeAddress || data[-1] != length) return;
  t.length = n;
  t.address_at = static_cast<i32>(data - envelope);
  t.address_len = length;
  t.envelope = envelope;
}

// The address field of the envelope at `request` as its check found it: true when the note is of these
// bytes (same place, same length) and the field's head still stands in front of the value. False sends
// the caller to its walk.
inline bool TakenEnvelopeAddressOf(const u8* request, size_t request_len, const u8** data, i32* length) {
  const TakenEnvelopeAddress& t = t_taken_envelope_address;
  if (request == nullptr || t.envelope != request || static_cast<size_t>(t.length) != request_len) return false;
  const u8* value = request + t.address_at;
  if (value[-3] != 't' || value[-2] != kEnvelopeAddress || value[-1] != t.address_len) return false;
  *data = value;
  *length = t.address_len;
  return true;
}

}  // namespace lw::exchange::internal
