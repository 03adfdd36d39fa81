#include "transport/pinned/pinned_reply_walk.h"

#include <cstring>

#include "records/codec/field_iterator.h"

namespace lw::transport::pinned {
namespace {

// Steps one field; false at the end or at a byte that is not a field. f carries over from the field
// before what a field does not say: a '-' filler is number 0 with the data before it, a '*' group
// without a wrapped field leaves number and data as they were (a '$' before either still numbers it).
bool Step(const u8** p, const u8* end, ReplyField* f) {
  records::FieldIterator it(*p, end);
  records::FieldView v;
  if (!it.Next(&v)) return false;
  *p = v.next;
  f->type = v.type;
  if (v.type != '*' || v.id != 0) f->id = v.id;
  if (v.type != '-' && v.type != '*') {
    f->data = v.data;
    f->length = v.length;
  }
  return true;
}

}  // namespace

bool FindNamedValue(const ReplyBytes& reply, const char* name, i32 nameLength, ReplyField* out) {
  if (!reply.HasFields() || !name || nameLength <= 0) return false;
  const u8* p = reply.start + records::kRecordHeaderSize;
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
    const u8* p = reply.start + records::kRecordHeaderSize;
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
  const u8* p = reply.set0 + records::kRecordHeaderSize;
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
