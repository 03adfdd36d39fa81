// A reference to a shared segment of another process's request: the request's address names it (the
// owner's process id in its second word, the segment number in its fifth: "Global\QEGps<pid>_<n>").
// A reference is made from a request header (the address it holds) or from the address's 32 raw bytes,
// with nothing open; Open maps the segment, Close (or the destructor) unmaps it and drops the handle.
//
// The segment belongs to its owner, who may cut it short or remove it: Open refuses a segment smaller
// than asked, and a view never reaches past what was mapped.
//
// Thread safety: one reference per thread.
#pragma once

#include <string>

#include "exchange/request/request_header.h"
#include "platform/shared_memory.h"
#include "platform/types.h"

namespace lw::exchange {

class SegmentRef {
 public:
  // From the address held in a request header (bytes 8 to 39).
  static SegmentRef FromHeader(const u8* header);
  // From the 32 bytes of an address as they travel.
  static SegmentRef FromBytes(const u8* bytes);
  explicit SegmentRef(const ExchangeAddress& address) : address_(address) {}

  SegmentRef(SegmentRef&&) = default;
  SegmentRef& operator=(SegmentRef&&) = default;
  SegmentRef(const SegmentRef&) = delete;
  SegmentRef& operator=(const SegmentRef&) = delete;
  ~SegmentRef() { Close(); }

  const ExchangeAddress& address() const { return address_; }
  u32 OwnerProcess() const { return address_.words[1]; }
  u32 Number() const { return address_.words[4]; }
  // "Global\QEGps<pid>_<n>"; empty when the address names no segment (number or process 0).
  std::string Name() const;

  // Maps the first `size` bytes of the segment read-write; false when the address names none, it does
  // not exist or is smaller than `size`. An open reference is closed first.
  bool Open(size_t size);
  void Close() { section_.Close(); }

  u8* view() const { return section_.data(); }
  size_t size() const { return section_.size(); }

 private:
  ExchangeAddress address_;
  plat::SharedMemory section_;
};

}  // namespace lw::exchange
