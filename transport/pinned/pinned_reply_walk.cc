#include "transport/pinned/pinned_reply_walk.h"

#include <cstring>

#include "records/codec/field_reader.h"

namespace lw::transport::pinned {
namespace {

// Steps one field; false at the end or at a byte that is not a field.
bool Step(const u8** p, const u8* end, ReplyField* f) {
  if (!*p || *p >= end) return false;
  const u8* at = *p;
  records::NextField(p, end, &f->id, &f->data, &f->length, &f->type);
  return *p && *p != at;
}

}  // namespace

bool FindNamedValue(const ReplyBytes& reply, const char* name, i32 nameLength, ReplyField* out) {
  if (!reply.HasFields() || !name || nameLength <= 0) return false;
  const u8* p = reply.start + 8;
  ReplyField f;
  while (Step(&p, reply.end, &f)) {
    if (f.id != 70 || f.length != nameLength || std::memcmp(f.data, name, static_cast<size_t>(nameLength)) != 0) {
      continue;
    }
    return Step(&p, reply.end, out);
  }
  return false;
}

const u8* ValueByIndex(const ReplyBytes& reply, i32 n, i32* length) {
  *length = 0;
  if (reply.HasFields()) {
    const u8* p = reply.start + 8;
    ReplyField f;
    for (i32 position = 0; Step(&p, reply.end, &f); ++position) {
      if (f.id == 0) return reply.start;
      if (position < n) continue;
      if (f.id == 3) {
        *length = f.length;
        return f.data;
      }
      if (f.id == 70) {
        ReplyField value;
        if (!Step(&p, reply.end, &value)) break;
        *length = value.length;
        return value.data;
      }
    }
  }
  if (reply.HasFields() || n != 0) return reply.start;
  if (!reply.set0 || reply.set0Length < 9) return nullptr;
  const u8* p = reply.set0 + 8;
  const u8* end = reply.set0 + reply.set0Length;
  ReplyField first;
  if (!Step(&p, end, &first)) return nullptr;
  if (first.id == 3) {
    *length = first.length;
    return first.data;
  }
  if (first.id == 70) {
    ReplyField value;
    if (!Step(&p, end, &value)) return nullptr;
    *length = value.length;
    return value.data;
  }
  if (first.id == 0) {
    *length = reply.set0Length;
    return reply.set0;
  }
  return nullptr;
}

}  // namespace lw::transport::pinned
