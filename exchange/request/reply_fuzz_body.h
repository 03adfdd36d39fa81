// The fuzz body of reply handling: the input is a series of replies (u16 length, then the bytes), as
// another process could post them. The first starts a part assembly, the rest are its parts; every reply
// is also located as a reply block, searched for its fields, and its first embedded record gathered as a
// collecting request would. Nothing may read or write outside the input, an accepted assembly must be
// exactly as long as its total, and the collection must stay a record whose embedded records all fit.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/request/plain_reply.h"
#include "exchange/request/reply_parts.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"

namespace lw::exchange::testing {

// Every embedded record of the collection lies inside it and carries its own length.
inline void CheckCollection(records::QornLibClient& aray) {
  if (aray.GetTxLength() < 8) return;
  const u8* begin = aray.GetTxBuffer();
  const u8* end = begin + aray.GetTxLength();
  records::QornLibClientDecoder d(begin, aray.GetTxLength());
  while (d.Next()) {
    if (d.GetType() != '+') std::abort();
    u32 length = 0;
    std::memcpy(&length, d.GetData() + 4, 4);
    if (d.GetData() < begin || d.GetData() + d.GetLength() > end || length != static_cast<u32>(d.GetLength())) {
      std::abort();
    }
  }
}

// A reply the plain reader takes is one the general reader takes alike: the same address and embedded
// record, and none of the fields that would send it another road.
inline void CheckPlainReply(const std::vector<u8>& r, const internal::ReplyFields& fields) {
  const u8 *address = nullptr, *record = nullptr;
  i32 length = -1;
  if (!internal::ReadPlainReply(r.data(), r.size(), &address, &record, &length)) return;
  if (r.size() < 8 || std::memcmp(r.data(), "QERP", 4) != 0) std::abort();
  const u8* data = nullptr;
  i32 n = -1;
  if (!fields.Field(kReplyRequestAddress, &data, &n) || data != address || n != 32) std::abort();
  if (!fields.FirstEmbedded(&data, &n) || data != record || n != length) std::abort();
  for (u32 id : {kReplySideRecord, kReplySideFilePath, kReplyFilePath, kReplyTotal, kReplyWantsAck}) {
    if (fields.Field(id, &data, &n)) std::abort();
  }
}

// The fields read in one walk answer as the readers answer, for every number a reply carries and for
// its first embedded record.
inline void CheckOneWalk(const std::vector<u8>& r) {
  const internal::ReplyFields fields(r.data(), r.size());
  static const u32 kIds[] = {0u, 1u, 2u, 3u, 7u, kReplyWantsAck, kReplyRequestAddress, kReplySideRecord,
                             kReplySideFilePath, kReplyFilePath, kReplyTotal, kReplyPartOffset, 0xFFFFFFFFu,
                             0xFFFFFFFDu};
  for (u32 id : kIds) {
    const u8 *a = nullptr, *b = nullptr;
    i32 an = -1, bn = -1;
    if (fields.Field(id, &a, &an) != reply::Field(r.data(), r.size(), id, &b, &bn) || a != b || an != bn) std::abort();
    i32 al = -1, bl = -1;
    if (fields.Long(id, &al) != reply::Long(r.data(), r.size(), id, &bl) || al != bl) std::abort();
  }
  const u8 *a = nullptr, *b = nullptr;
  i32 an = -1, bn = -1;
  if (fields.FirstEmbedded(&a, &an) != reply::FirstEmbedded(r.data(), r.size(), &b, &bn) || a != b || an != bn) {
    std::abort();
  }
  CheckPlainReply(r, fields);
}

inline void ReplyOneInput(const u8* data, size_t size) {
  static const u8 kArea[16] = {};
  std::vector<std::vector<u8>> replies;
  size_t at = 0;
  while (at + 2 <= size && replies.size() < 64) {
    size_t n = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    if (n > size - at) n = size - at;
    // Each reply in its own exact-size buffer, so that a read past it is caught.
    replies.emplace_back(data + at, data + at + n);
    at += n;
  }
  records::QornLibClient aray;
  for (const std::vector<u8>& r : replies) {
    const records::ByteRange got = LocateReply(r.data(), r.size(), records::ByteRange(kArea, sizeof kArea));
    if (!got.empty() && got.data() != kArea && (got.data() < r.data() || got.data() + got.size() > r.data() + r.size())) {
      std::abort();
    }
    const u8* f = nullptr;
    i32 len = 0;
    if (reply::FirstEmbedded(r.data(), r.size(), &f, &len)) {
      if (f < r.data() || len < 0 || f + len > r.data() + r.size()) std::abort();
      AppendToCollection(&aray, f, static_cast<size_t>(len));
    }
    // A whole reply offered as an answer (as assembled parts are): taken only when it is one record.
    AppendToCollection(&aray, r.data(), r.size());
    i32 v = 0;
    (void)reply::Long(r.data(), r.size(), kReplyTotal, &v);
    CheckOneWalk(r);
  }
  CheckCollection(aray);
  if (replies.empty()) return;
  PartAssembly parts;
  if (!parts.Start(replies[0].data(), replies[0].size(), 1u << 20, 1u << 16)) return;
  std::string notice;
  for (const std::vector<u8>& r : replies) {
    const PartAssembly::Result result = parts.Add(r.data(), r.size(), &notice);
    if (result == PartAssembly::kDone) {
      if (parts.bytes().size() != parts.total()) std::abort();
      AppendToCollection(&aray, parts.bytes().data(), parts.bytes().size());
      CheckCollection(aray);
      return;
    }
    if (result == PartAssembly::kFailed) return;
  }
}

}  // namespace lw::exchange::testing
