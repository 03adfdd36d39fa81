// The parts of an exchange reply. Replies come from other processes, so every number in them is outside
// input: a reply in parts names its total length (field 130) and part size (131), and each part its
// offset (132), number (133), bytes (134) and whether it is the last (135). A part is taken only when it
// lies inside [0, total) and is no longer than the part size, and the assembled reply is accepted only
// when the parts covered every byte: a missing part must never turn into a hole of stale memory that is
// handed out as the reply.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "exchange/ring/envelope_fields.h"
#include "platform/types.h"
#include "records/codec/byte_range.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

// The largest reply assembled from parts.
constexpr u32 kMaxPartsTotal = 0x4B000000u;

namespace reply {
// The data and length of field `id` of the record (whole record bytes); false when absent.
bool Field(const u8* record, size_t n, u32 id, const u8** data, i32* length);
// The number in field `id`; false when absent.
bool Long(const u8* record, size_t n, u32 id, i32* out);
// The first embedded record of the record; false when there is none.
bool FirstEmbedded(const u8* record, size_t n, const u8** data, i32* length);

}  // namespace reply

namespace internal {

// The fields of one record read in a single walk, answering exactly as reply::Field, reply::Long and
// reply::FirstEmbedded answer for the same bytes: a reply is looked at for several of its fields, and each
// of those readers walks it from the start (the last two with a whole decoder). A record that they
// could read otherwise than one walk does (a length word other than its size, a group, a prefixed field)
// or that has more field numbers than are kept here is answered by the readers themselves, and so is
// number 0 (fillers, and a byte that is no field, which the readers tell apart).
class ReplyFields {
 public:
  ReplyFields(const u8* record, size_t n);
  bool Field(u32 id, const u8** data, i32* length) const;
  bool Long(u32 id, i32* out) const;
  bool FirstEmbedded(const u8** data, i32* length) const;

 private:
  struct First {
    u32 id;
    u8 type;
    i32 length;
    const u8* data;
  };
  static constexpr int kKept = 16;
  const First* Find(u32 id) const;

  const u8* record_;
  size_t n_;
  bool walked_ = false;  // false: the readers answer
  int count_ = 0;
  First first_[kKept];
  const u8* embedded_ = nullptr;
  i32 embedded_length_ = 0;
};
}  // namespace internal

class PartAssembly {
 public:
  enum Result { kMore, kDone, kFailed };

  // Reads the total and part size of the first part. False (nothing to assemble) when the total is 0 or
  // above `max_total`, or the part size is missing, 0 or above `max_part`.
  bool Start(const u8* reply, size_t n, u32 max_total, u32 max_part);
  u32 total() const { return total_; }

  // One part (the first one included). A part number other than the expected one leaves the text of a
  // sequence notice in *notice (else it is cleared); the next expected number follows the received one.
  // kFailed: the part lies outside the reply or is longer than the part size, or the last part came
  // and some byte was never covered.
  Result Add(const u8* reply, size_t n, std::string* notice);

  // The assembled bytes (after kDone).
  std::vector<u8>& bytes() { return bytes_; }

 private:
  bool Covered() const;

  u32 total_ = 0;
  u32 part_size_ = 0;
  i64 expected_ = 0;
  std::vector<u8> bytes_;
  std::map<u32, u32> covered_;  // start -> end, disjoint and merged
};

// A collecting request gathers the answers of several servers as the embedded records of one "ARAY"
// record (started here on the first answer). `record` is added only when it is one whole record (its
// length word is its size, at least 8) and the collection stays within kMaxPartsTotal bytes; false when
// it was left out.
bool AppendToCollection(records::QornLibClient* aray, const u8* record, size_t n);

// The reply a reply block names: the block is a u32 length followed by fields; field 1 sets the mode;
// an embedded record met in mode 1 is the reply; mode 2 without one takes the header's reply data area
// (`area`, already bounded by the caller). Never reads outside the block.
records::ByteRange LocateReply(const u8* block, size_t available, records::ByteRange area);

}  // namespace lw::exchange
