// Bodies of the billboard's fuzz entries, shared with the bounded mutation test: member-ring walks over
// ring images of any bytes, and reads of a member's area (the kept record, the request-header slots).
// Nothing may read outside the image or loop for ever.
#pragma once

#include <cstring>
#include <vector>

#include "exchange/billboard/billboard.h"
#include "exchange/billboard/member_record.h"
#include "exchange/ring/ring_buffer.h"
#include "records/tools/record_checks.h"

namespace lw::exchange::testing {

constexpr size_t kMemberRingFuzzBytes = 4096;

inline void MemberRingOneInput(const u8* bytes, size_t n) {
  std::vector<u8> image(sizeof(RingHeader) + kMemberRingFuzzBytes, 0);
  std::memcpy(image.data(), bytes, n < image.size() ? n : image.size());
  auto* header = reinterpret_cast<RingHeader*>(image.data());
  header->lock_word[0] = header->lock_word[1] = 0;  // a live owner would rightly make the walk wait
  Ring ring(header, nullptr, image.data(), image.data() + image.size());
  if (!ring.valid()) return;
  for (u32 tag : {TagWord("BBED"), TagWord("ENVR")}) {
    ring.Collect(tag, false, [](u32, const std::vector<u8>& body) {
      MemberFacts facts;
      if (ReadMemberFacts(body.data(), body.size(), &facts)) {
        volatile size_t sink = facts.id.size() + facts.section.size() + facts.doorbell.size();
        (void)sink;
      }
      records::QornLibClient record;
      record.AttachTxBuffer(const_cast<u8*>(body.data()), static_cast<i32>(body.size()), 1);
      if (IsValidRecord(record)) {
        (void)RecordText(record, 110, 99);
        (void)RecordNumber(record, 101, 0);
      }
    });
  }
}

// The area of a member as another process could have left it: the first bytes of the input are the
// area's header words, the rest fills the area from offset 132.
inline void MemberAreaOneInput(const u8* bytes, size_t n) {
  constexpr size_t kAreaImage = 8192;
  std::vector<u8> area(kAreaImage, 0);
  const size_t head = n < 132 ? n : 132;
  std::memcpy(area.data(), bytes, head);
  if (n > head) std::memcpy(area.data() + 132, bytes + head, std::min(n - head, kAreaImage - 132));
  QueryExchangeBillboard probe;
  probe.AddMember({1, area.data(), area.size()});
  char text[128];
  for (u32 field : {1u, 5u, 110u}) (void)probe.GetMemberText(0, field, text, sizeof text);
  for (size_t at : {size_t{0}, size_t{3556}, size_t{3560}, size_t{8191}, kAreaImage}) {
    (void)probe.FindAreaOfHeader(area.data() + at);
  }
}

}  // namespace lw::exchange::testing
