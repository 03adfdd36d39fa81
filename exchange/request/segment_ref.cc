/*
 * Builds a segment's name from the process id and number in a request address, then maps that
 * existing segment on Open.
 */
#include "exchange/request/segment_ref.h"

#include <cstdio>
#include <cstring>

namespace lw::exchange {

SegmentRef SegmentRef::FromHeader(const u8* header) {
  ExchangeAddress a;
  if (header != nullptr) std::memcpy(a.words, header + request::kAddressAt, sizeof a.words);
  return SegmentRef(a);
}

SegmentRef SegmentRef::FromBytes(const u8* bytes) {
  ExchangeAddress a;
  if (bytes != nullptr) std::memcpy(a.words, bytes, sizeof a.words);
  return SegmentRef(a);
}

std::string SegmentRef::Name() const {
  if (OwnerProcess() == 0 || Number() == 0) return std::string();
  char name[64];
  // This must match the format RequestSegments::Create uses; process 4242 and number 7 give
  // "Global\QEGps4242_7".
  std::snprintf(name, sizeof name, "Global\\QEGps%u_%u", OwnerProcess(), Number());
  return name;
}

bool SegmentRef::Open(size_t size) {
  // Closing first means a failed Open does not leave the earlier segment mapped.
  Close();
  const std::string name = Name();
  if (name.empty() || size == 0) return false;
  return plat::SharedMemory::Open(name, size, plat::ShmMode::kOpenExisting, &section_).ok();
}

}  // namespace lw::exchange
