// Runs the mall's checks and the reads of its rings over a mall image whose header words and ring
// headers another process could have left in any state: nothing may read or write outside the image or
// loop for ever. Shared by the fuzz entry and the mutation test.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "exchange/mall/mall.h"
#include "exchange/mall/mall_layout.h"

namespace lw::exchange::testing {

// One laid-out image for the whole process (60 MB); each input patches words and is undone after.
class MallImage {
 public:
  static MallImage& Get() {
    static MallImage image;
    return image;
  }
  u8* base() const { return base_; }
  size_t bytes() const { return bytes_; }
  // The ring headers the layout places: member, request, reply, then the eight fixed rings.
  const std::vector<u32>& ring_headers() const { return rings_; }

  // Header words and ring headers back as laid out.
  void Restore() {
    std::memcpy(base_, header_copy_.data(), header_copy_.size());
    for (size_t i = 0; i < rings_.size(); ++i) std::memcpy(base_ + rings_[i], ring_copy_[i].data(), 64);
  }

 private:
  MallImage() {
    bytes_ = mall::SectionBytes(static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      bytes_ = 0;
      return;
    }
    base_ = static_cast<u8*>(p);
    Mall::LayOut(base_, bytes_);
    rings_ = {mall::kMemberRingAt, mall::kRequestRingAt, mall::kReplyRingAt};
    for (const mall::FixedRing& f : mall::kFixedRings) rings_.push_back(f.at);
    header_copy_.assign(base_, base_ + mall::kHeaderBytes);
    for (u32 at : rings_) ring_copy_.emplace_back(base_ + at, base_ + at + 64);
  }

  u8* base_ = nullptr;
  size_t bytes_ = 0;
  std::vector<u32> rings_;
  std::vector<u8> header_copy_;
  std::vector<std::vector<u8>> ring_copy_;
};

// Reads of one ring of the image that leave its data as it is (the image is reused by the next input).
inline void ReadRing(Ring ring) {
  if (!ring.valid()) return;
  std::vector<u8> out;
  u32 cursor = ring.OldestReadable();
  for (int i = 0; i < 16; ++i) {
    const i32 r = ring.ReadNext(&cursor, &out, 0);
    if (r != kReadDelivered && r != kReadOtherKey) break;
  }
  const u32 wp = ring.WritePos();
  ring.ReadAt(wp - 64, &out);
  Ring::RecordInfo info;
  ring.ReadInfoAt(wp - 64, &info);
  ring.Collect(0, false, [](u32, const std::vector<u8>&) {});
  ring.ReadRecent(16, [](u32, const std::vector<u8>&) {});
  if (FILE* sink = fopen("/dev/null", "w")) {
    ring.Dump(sink);
    fclose(sink);
  }
}

// Input: patches of 6 bytes each: area (0: the mall header, 1-11: a ring header), word index, value.
inline void MallImageOneInput(const u8* bytes, size_t n) {
  MallImage& image = MallImage::Get();
  if (image.base() == nullptr) return;
  u8* base = image.base();
  const std::vector<u32>& rings = image.ring_headers();
  for (size_t i = 0; i + 6 <= n; i += 6) {
    const u32 area = bytes[i] % (1 + rings.size());
    u32 value;
    std::memcpy(&value, bytes + i + 2, 4);
    const u32 offset = area == 0 ? (bytes[i + 1] % (mall::kHeaderBytes / 4)) * 4 : rings[area - 1] + (bytes[i + 1] % 16) * 4;
    std::memcpy(base + offset, &value, 4);
  }
  // A lock word naming a live thread would rightly make every locked operation wait.
  for (u32 at : rings) std::memset(base + at + 8, 0, 8);
  for (u32 word : {mall::kMemberRingOffset, mall::kRequestRingOffset, mall::kReplyRingOffset}) {
    u32 at;
    std::memcpy(&at, base + word, 4);
    if (static_cast<size_t>(at) % 4 == 0 && static_cast<size_t>(at) + 64 <= image.bytes()) std::memset(base + at + 8, 0, 8);
  }

  if (Mall::ImageLooksSound(base, image.bytes())) {
    for (u32 word : {mall::kMemberRingOffset, mall::kRequestRingOffset, mall::kReplyRingOffset}) {
      u32 at;
      std::memcpy(&at, base + word, 4);
      ReadRing(Mall::RingInImage(base, image.bytes(), at));
    }
    for (const mall::FixedRing& f : mall::kFixedRings) ReadRing(Mall::RingInImage(base, image.bytes(), f.at));
  }
  u32 triple;
  (void)Mall::ReadTriple(base, mall::kRunControl, &triple);
  u8 time[16];
  (void)Mall::ReadTimeTriple(base, mall::kServiceStopTime, time);
  image.Restore();
}

}  // namespace lw::exchange::testing
