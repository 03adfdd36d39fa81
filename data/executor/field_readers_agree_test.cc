// Every reader of the field layouts over one table of fields: each code of the wire format, whole and
// cut short. The codec's general reader (with the value) is the measure; the inline readers of the
// codec, the field iterator, the decoder, the reply-set rows of an "ARAY" reply, the cache file's head
// walk and the JSON renderer's run of plain fields must each read the same number, type, length and
// value, and stop where it stops. A reader that keeps its own copy of a layout's rule shows here when
// the copy parts from the rest.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "data/executor/cache_file_head.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/field_head.h"
#include "records/codec/field_iterator.h"
#include "records/codec/field_reader.h"
#include "records/text/json_render.h"

namespace lw::data::field_readers_agree_test {
namespace {

using Bytes = std::vector<u8>;
using records::FieldIterator;
using records::FieldView;
using records::ByteRange;

void Put32(Bytes* b, u32 v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}
void PutN(Bytes* b, size_t n, u8 first) {
  for (size_t i = 0; i < n; ++i) b->push_back(static_cast<u8>(first + i));
}
// The type byte and the field's number: one byte narrow, four wide (the type byte's high bit).
Bytes Head(u8 type, u32 number) {
  Bytes b{type};
  if (type & records::wire::kWide) {
    Put32(&b, number);
  } else {
    b.push_back(static_cast<u8>(number));
  }
  return b;
}
Bytes Fixed(u8 type, u32 number, size_t size) {
  Bytes b = Head(type, number);
  PutN(&b, size, 0x31);
  return b;
}
Bytes Text(u8 type, u32 number, const std::string& text) {
  Bytes b = Head(type, number);
  const u8 letter = type & static_cast<u8>(~records::wire::kWide);
  if (letter == 't') {
    b.push_back(static_cast<u8>(text.size()));
  } else {
    Put32(&b, static_cast<u32>(text.size()));
  }
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Record(const char* tag, const Bytes& fields) {
  Bytes b(tag, tag + 4);
  Put32(&b, static_cast<u32>(8 + fields.size()));
  return Join(b, fields);
}

struct Case {
  std::string name;
  Bytes field;  // the whole field, numbered as asked
};

// One whole field of every code, numbered `number` where the layout carries a number.
std::vector<Case> Table(u32 number) {
  std::vector<Case> t;
  for (int wide = 0; wide < 2; ++wide) {
    const u8 high = wide ? records::wire::kWide : 0;
    const std::string form = wide ? " wide" : "";
    for (u8 letter = 'A'; letter <= 'Z'; ++letter) {
      t.push_back({std::string(1, static_cast<char>(letter)) + form,
                   Fixed(letter | high, number, records::wire::FixedValueSize(letter))});
    }
    t.push_back({"s" + form, Text('s' | high, number, "text")});
    t.push_back({"t" + form, Text('t' | high, number, "short")});
    t.push_back({"r" + form, Text('r' | high, number, "<b/>")});
    t.push_back({"i" + form, Fixed('i' | high, number, 8)});
    t.push_back({"e" + form, Fixed('e' | high, number, 8)});
    t.push_back({"." + form, Fixed('.' | high, number, 4)});
    t.push_back({"y" + form, Fixed('y' | high, number, 15)});
  }
  t.push_back({"1", Fixed('1', number, 8)});
  t.push_back({"0", Fixed('0', number, 4)});
  t.push_back({"2", Fixed('2', number, 16)});
  t.push_back({"8", Fixed('8', number, 32)});
  // '#': short form (two digit bytes), long form (a count byte: three), and a four-byte number.
  t.push_back({"# short", {'#', 0x08 | 2, static_cast<u8>(number), 0x12, 0x34}});
  t.push_back({"# long", {'#', 0x20 | 3, 2, static_cast<u8>(number), 0x12, 0x34, 0x56}});
  {
    Bytes b{'#', records::wire::kDecWideId | records::wire::kDecNegative | 0x08 | 1};
    Put32(&b, number);
    t.push_back({"# wide number", Join(b, {0x98, 0x76})});
  }
  // 'j': flags (number and subtype one byte each), number, value type, subtype, value.
  {
    constexpr u8 kLong = foundation::kFvLong;
    const Bytes inner{0, static_cast<u8>(number), kLong, 0, 7, 0, 0, 0};
    t.push_back({"j", Join({'j', static_cast<u8>(inner.size())}, inner)});
    Bytes wideInner{1, static_cast<u8>(number), static_cast<u8>(number >> 8), kLong, 0, 9, 0, 0, 0};
    Bytes b{0xEA};
    Put32(&b, static_cast<u32>(wideInner.size()));
    t.push_back({"j wide", Join(b, wideInner)});
  }
  t.push_back({"+", Join({'+'}, Record("TEST", Text('s', 3, "in")))});
  {
    Bytes b{'!'};
    Put32(&b, number);
    Put32(&b, 8 + 5);
    PutN(&b, 5, 0x61);
    t.push_back({"!", b});
  }
  {
    // A group: its name (kind 2) and one wrapped field.
    const Bytes items = Join({2, 4, 'n', 'a', 'm', 'e', records::wire::kGroupItemField}, Fixed('E', number, 4));
    Bytes b{'*'};
    Put32(&b, static_cast<u32>(4 + items.size()));
    t.push_back({"*", Join(b, items)});
  }
  t.push_back({"$", Join({'$'}, Fixed('E', number, 4))});
  t.push_back({"-", {'-'}});
  return t;
}

// Places to cut a whole field: after its type byte, after the next byte, and one byte short.
std::vector<size_t> Cuts(size_t size) {
  std::vector<size_t> cuts;
  for (size_t cut : {size_t{1}, size_t{2}, size - 1}) {
    if (cut >= 1 && cut < size && (cuts.empty() || cuts.back() < cut)) cuts.push_back(cut);
  }
  return cuts;
}

// One field as a reader saw it: offsets from the record's first byte.
struct Seen {
  i64 at = -1;
  i64 next = -1;
  u32 id = 0;
  u8 type = 0;
  i64 data = -1;
  i32 length = 0;
  bool operator==(const Seen&) const = default;
};
struct Walk {
  std::vector<Seen> fields;
  std::vector<std::string> values;  // the measure's decoded values, as text
  bool cut = false;                 // ended at a field that could not be read
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{at " << s.at << " next " << s.next << " id " << s.id << " type " << static_cast<int>(s.type)
            << " data " << s.data << " length " << s.length << "}";
}

std::string ValueText(const foundation::FieldValue& value) {
  foundation::FieldValue copy(value);
  copy.ConvertToText();
  const u8* bytes = copy.GetStoredBytes();
  return std::to_string(value.type) + ":" +
         (bytes ? std::string(reinterpret_cast<const char*>(bytes), copy.GetByteCount()) : std::string());
}

i64 Offset(const Bytes& r, const u8* p) { return p ? p - r.data() : -1; }

// The measure: the codec's general reader, with the value.
Walk General(const Bytes& r) {
  Walk w;
  const u8* p = r.data() + 8;
  const u8* const end = r.data() + r.size();
  while (p && p < end) {
    Seen s;
    s.at = Offset(r, p);
    const u8* data = nullptr;
    foundation::FieldValue value;
    records::wire::NextFieldGeneral(&p, end, &s.id, &data, &s.length, &s.type, &value, nullptr, nullptr);
    if (!p) {
      w.cut = true;
      break;
    }
    s.next = Offset(r, p);
    s.data = Offset(r, data);
    if (s.type == '-') s.length = 0;
    w.fields.push_back(s);
    w.values.push_back(ValueText(value));
  }
  return w;
}

// NextField without a value: the codec's inline reader of the common letters, narrow and wide.
Walk Inline(const Bytes& r) {
  Walk w;
  const u8* p = r.data() + 8;
  const u8* const end = r.data() + r.size();
  while (p && p < end) {
    Seen s;
    s.at = Offset(r, p);
    const u8* data = nullptr;
    records::NextField(&p, end, &s.id, &data, &s.length, &s.type);
    if (!p) {
      w.cut = true;
      break;
    }
    s.next = Offset(r, p);
    s.data = Offset(r, data);
    if (s.type == '-') s.length = 0;
    w.fields.push_back(s);
  }
  return w;
}

Walk Iterator(const Bytes& r) {
  Walk w;
  FieldIterator it = FieldIterator::OfRecord(r.data(), static_cast<i64>(r.size()));
  FieldView f;
  while (it.Next(&f)) {
    w.fields.push_back({Offset(r, f.at), Offset(r, f.next), f.id, f.type, Offset(r, f.data),
                        f.type == '-' ? 0 : f.length});
  }
  w.cut = it.broken();
  return w;
}

// The decoder steps over fillers and reports a byte that is not a field as one step without data.
Walk Decoder(const Bytes& r, std::vector<std::string>* values) {
  Walk w;
  records::QornLibClientDecoder d(r.data(), static_cast<i32>(r.size()));
  while (d.Next()) {
    if (d.GetId() == 0 && !d.GetData()) {
      w.cut = true;
      EXPECT_EQ(d.Next(), 0u) << "a step past a field that cannot be read";
      break;
    }
    w.fields.push_back({-1, -1, d.GetId(), d.GetType(), Offset(r, d.GetData()), d.GetLength()});
    values->push_back(ValueText(d.GetValue()));
  }
  return w;
}

Walk WithoutPlace(Walk w, bool dropFillers) {
  Walk out;
  out.cut = w.cut;
  for (Seen s : w.fields) {
    if (dropFillers && s.type == '-') continue;
    s.at = s.next = -1;
    out.fields.push_back(s);
  }
  return out;
}

void ExpectSameWalk(const Walk& got, const Walk& want, const char* reader) {
  EXPECT_EQ(got.cut, want.cut) << reader << " disagrees on where the record is cut";
  EXPECT_EQ(got.fields, want.fields) << reader;
}

// The codec's head reader at each field the measure read whole: the same number, letter, data and length.
// A layout without a plain head ('#', 'j', '*', '$') reads no head; a head read where the measure found the
// field cut says a value that passes the end.
void ExpectHeadsAgree(const Bytes& r, const Walk& want) {
  const u8* const end = r.data() + r.size();
  for (const Seen& f : want.fields) {
    const u8* at = r.data() + f.at;
    records::wire::FieldHead h;
    const bool read = records::wire::ReadFieldHead(at, end, &h);
    EXPECT_EQ(read, records::wire::FieldHeadSize(*at) != 0) << "head at " << f.at;
    if (!read) continue;
    // A filler has no data: the measure leaves it unset.
    EXPECT_EQ((Seen{f.at, f.at + h.dataAt + h.length, h.id, h.letter, h.letter == '-' ? -1 : f.at + h.dataAt,
                    static_cast<i32>(h.length)}),
              f)
        << "head";
  }
  if (!want.cut) return;
  const i64 at = want.fields.empty() ? 8 : want.fields.back().next;
  records::wire::FieldHead h;
  if (records::wire::ReadFieldHead(r.data() + at, end, &h)) {
    EXPECT_GT(at + h.dataAt + static_cast<i64>(h.length), static_cast<i64>(r.size())) << "a cut field's head";
  }
}

// QornLibClient::NextFieldFromFile over the record's fields as a file: each field as the measure reads
// it, its value too, and the end of the bytes where the measure finds the record cut. The layouts read
// from memory only ('#', 'j', '*') and fields too large for the buffer are the file reader's own answers.
struct FileWalk {
  std::vector<std::pair<Seen, std::string>> fields;  // the data offset as the bytes' place in the record
  i32 last = 0;                                      // what the reader returned last
};
FileWalk FromFile(const Bytes& r) {
  FileWalk w;
  std::FILE* f = fmemopen(const_cast<u8*>(r.data() + 8), r.size() - 8, "rb");
  if (!f) {
    ADD_FAILURE() << "fmemopen";
    return w;
  }
  i32 remaining = static_cast<i32>(r.size() - 8);
  for (;;) {
    const i64 at = static_cast<i64>(r.size()) - remaining;
    Seen s;
    s.at = at;
    u8 buf[256];
    foundation::FieldValue value;
    w.last = records::QornLibClient::NextFieldFromFile(f, &remaining, &s.id, buf, sizeof buf, &s.length, &s.type,
                                                      &value);
    if (w.last != 1) break;
    s.next = static_cast<i64>(r.size()) - remaining;
    // The value's bytes end the field: their place in the record.
    s.data = s.type == '-' ? -1 : s.next - s.length;
    w.fields.emplace_back(s, std::string(reinterpret_cast<const char*>(buf), s.type == '-' ? 0 : s.length) + "|" +
                                  ValueText(value));
    if (remaining == 0) break;
  }
  std::fclose(f);
  return w;
}

void ExpectFileReadsAlike(const Bytes& r, const Walk& want) {
  const FileWalk got = FromFile(r);
  ASSERT_LE(got.fields.size(), want.fields.size());
  for (size_t i = 0; i < got.fields.size(); ++i) {
    Seen w = want.fields[i];
    if (w.type == '-') w.data = -1;
    EXPECT_EQ(got.fields[i].first, w) << "field " << i;
    const std::string bytes(reinterpret_cast<const char*>(r.data() + (w.data < 0 ? 0 : w.data)),
                            w.type == '-' ? 0 : static_cast<size_t>(w.length));
    // The file reader decodes no value of a record ('+', '!') or filler, as the measure does not.
    EXPECT_EQ(got.fields[i].second, bytes + "|" + want.values[i]) << "field " << i;
  }
  if (got.fields.size() == want.fields.size()) {
    EXPECT_EQ(got.last == 1, !want.cut) << "the file reader's end: " << got.last;
    return;
  }
  // The file reader stopped at a field the measure read: one it leaves to memory readers.
  const u8 t = r[want.fields[got.fields.size()].at];
  const u8 inner = t == '$' ? r[want.fields[got.fields.size()].at + 1] : t;
  EXPECT_EQ(got.last, 0);
  EXPECT_EQ(records::wire::FieldHeadSize(inner), 0) << "stopped at type " << static_cast<int>(t);
}

// The rows of an "ARAY" reply: the values of its fields numbered 7, read from the receive buffer.
constexpr u32 kRowField = 7;
std::vector<std::pair<i64, i32>> Rows(const Bytes& r) {
  records::QornLibClient c;
  EXPECT_EQ(c.AppendReply(ByteRange(r.data(), r.size())), 1);
  std::vector<std::pair<i64, i32>> rows;
  for (i32 i = 0; i < c.GetReplySetCount(); ++i) {
    records::QornLibReplySet* set = c.GetReplySet(i);
    if (!set) continue;
    rows.emplace_back(set->GetData() - c.GetRxBuffer(), set->GetLength());
  }
  return rows;
}

// JSON in one line (the run of plain fields) and with line breaks (every field the general way), the
// breaks and their indents taken out.
std::string Json(const Bytes& r, bool lineBreaks) {
  records::QornLibClient options;
  options.StartRecord("DATS");
  options.AddLong(records::kJsonMode, 2);
  options.AddLong(records::kJsonLineBreaks, lineBreaks ? 1 : 0);
  std::string out;
  records::AppendRecordJsonText(&out, r.data() + 8, static_cast<i32>(r.size() - 8), &options, 0);
  std::string flat;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\n') {
      flat.push_back(out[i]);
      continue;
    }
    while (i + 1 < out.size() && out[i + 1] == ' ') ++i;
  }
  return flat;
}

// The records each case is read in: the whole field between a text before and after it, and the field
// cut short behind the text before it (the cut lies at the record's end).
struct Shaped {
  std::string what;
  Bytes record;
};
std::vector<Shaped> Records(const Case& c, u32 lead, u32 trail, const char* tag = "TEST") {
  const Bytes before = Text('s', lead, "a");
  std::vector<Shaped> out;
  out.push_back({c.name + " whole", Record(tag, Join(Join(before, c.field), Text('s', trail, "end")))});
  for (size_t cut : Cuts(c.field.size())) {
    out.push_back({c.name + " cut to " + std::to_string(cut),
                   Record(tag, Join(before, Bytes(c.field.begin(), c.field.begin() + static_cast<std::ptrdiff_t>(cut))))});
  }
  return out;
}

TEST(FieldReadersAgree, EveryCodeWholeAndCutReadsAlikeInTheCodecIteratorAndDecoder) {
  // A wide number uses all four bytes, so that a reader taking one of them shows.
  for (const Case& c : Table(0x04030207u)) {
    for (const Shaped& s : Records(c, 1, 99)) {
      SCOPED_TRACE(s.what);
      const Walk want = General(s.record);
      ASSERT_FALSE(want.fields.empty());
      ExpectSameWalk(Inline(s.record), want, "NextField without a value");
      ExpectSameWalk(Iterator(s.record), want, "FieldIterator");
      std::vector<std::string> values;
      ExpectSameWalk(Decoder(s.record, &values), WithoutPlace(want, true), "the decoder");
      std::vector<std::string> wantValues;
      for (size_t i = 0; i < want.fields.size(); ++i) {
        if (want.fields[i].type != '-') wantValues.push_back(want.values[i]);
      }
      EXPECT_EQ(values, wantValues) << "the decoder's values";
      ExpectHeadsAgree(s.record, want);
      ExpectFileReadsAlike(s.record, want);
      EXPECT_EQ(records::wire::LoadRecordLength(s.record.data()), s.record.size());
    }
  }
}

// The codec's text head writer, as the reply writer puts a large part together from pieces: the head and
// the bytes behind a record whose length word is set to count them read as the record writer's own text
// field, and as the measure reads it.
TEST(FieldReadersAgree, TextHeadWriterWritesWhatTheRecordWriterWrites) {
  for (u32 id : {7u, 255u, 256u, 0x04030207u}) {
    for (u32 n : {128u, 1000u, 70000u}) {
      SCOPED_TRACE("number " + std::to_string(id) + " length " + std::to_string(n));
      Bytes bytes;
      PutN(&bytes, n, 0x20);
      records::QornLibClient writer;
      writer.StartRecord("PART");
      writer.AddLong(2, 5);
      const Bytes front(writer.GetTxBuffer(), writer.GetTxBuffer() + writer.GetTxLength());
      writer.AddString(id, bytes.data(), static_cast<i32>(n));
      const Bytes whole(writer.GetTxBuffer(), writer.GetTxBuffer() + writer.GetTxLength());

      u8 head[records::wire::kMaxTextHead];
      const i32 headSize = records::wire::WriteTextHead(head, id, n);
      Bytes built = front;
      records::wire::StoreRecordLength(built.data(), static_cast<u32>(front.size() + headSize + n));
      built.insert(built.end(), head, head + headSize);
      built.insert(built.end(), bytes.begin(), bytes.end());
      EXPECT_EQ(built, whole);

      const Walk w = General(built);
      ASSERT_FALSE(w.cut);
      ASSERT_EQ(w.fields.size(), 2u);
      EXPECT_EQ(w.fields[1].id, id);
      EXPECT_EQ(w.fields[1].type, 's');
      EXPECT_EQ(w.fields[1].length, static_cast<i32>(n));
      EXPECT_EQ(w.fields[1].next, static_cast<i64>(built.size()));
    }
  }
}

TEST(FieldReadersAgree, ReplyRowsAreTheFieldsTheCodecReadsAsNumberSeven) {
  for (const Case& c : Table(kRowField)) {
    for (const Shaped& s : Records(c, kRowField, kRowField, "ARAY")) {
      SCOPED_TRACE(s.what);
      std::vector<std::pair<i64, i32>> want;
      for (const Seen& f : General(s.record).fields) {
        if (f.id == kRowField) want.emplace_back(f.data, f.length);
      }
      EXPECT_EQ(Rows(s.record), want);
    }
  }
}

TEST(FieldReadersAgree, CacheFileHeadFindsTheRowsWhereTheCodecReadsField13) {
  for (const Case& c : Table(kCacheRowsField)) {
    for (const Shaped& s : Records(c, 1, kCacheRowsField)) {
      SCOPED_TRACE(s.what);
      const Walk all = General(s.record);
      CacheFileHead want;
      bool found = false;
      for (const Seen& f : all.fields) {
        if (f.id != kCacheRowsField) continue;
        want.dataOffset = f.data;
        want.dataLength = f.length;
        found = true;
        break;
      }
      // The one rule of its own: field 13 as a text needs only its header in the bytes read, as the rows
      // are read from the file behind the head.
      const u8* at = s.record.data() + (all.fields.empty() ? 8 : all.fields.back().next);
      const i64 left = s.record.data() + s.record.size() - at;
      if (!found && all.cut && ((at[0] == 's' && left >= 6) || (at[0] == 0xF3 && left >= 9))) {
        const i64 header = at[0] == 's' ? 6 : 9;
        want.dataOffset = at - s.record.data() + header;
        want.dataLength = foundation::LoadU32(at + header - 4);
        found = true;
      }
      CacheFileHead got;
      i32 columns = 0;
      EXPECT_EQ(ReadCacheFileHead(s.record.data(), static_cast<i64>(s.record.size()), &got,
                                  [&](const u8*, i32) { ++columns; }),
                found);
      if (found) {
        EXPECT_EQ(got.dataOffset, want.dataOffset);
        EXPECT_EQ(got.dataLength, want.dataLength);
      }
      EXPECT_EQ(columns, 0);
    }
  }
}

TEST(FieldReadersAgree, JsonRunOfPlainFieldsWritesWhatTheGeneralWalkWrites) {
  for (const Case& c : Table(0x04030207u)) {
    for (const Shaped& s : Records(c, 1, 99)) {
      SCOPED_TRACE(s.what);
      EXPECT_EQ(Json(s.record, false), Json(s.record, true));
    }
  }
}

}  // namespace
}  // namespace lw::data::field_readers_agree_test
