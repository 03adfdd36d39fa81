// QueryExchangeAddress: where a request's reply lies (two words of the caller's, and the reply's bytes),
// found in the request's main reply or in its header's reply block. The bytes are borrowed from the
// request (or from the owned client when one is filled in) and stay valid while they live.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

class QueryExchangeRequest;

class QueryExchangeAddress {
 public:
  QueryExchangeAddress() = default;
  explicit QueryExchangeAddress(const QueryExchangeRequest* owner) : owner_(owner) {}

  void SetWords(u32 a, u32 b) {
    words_[0] = a;
    words_[1] = b;
  }
  // From the owner's main reply; else from its header's reply block unless the header's no-reply word
  // is set (then nothing).
  void LocateFromRequest();
  // The reply a reply block names (a u32 length, then fields): see LocateReply in reply_parts.h. The
  // header's data area, for mode 2, is `header`'s reply area bounded by its capacity.
  void LocateReply(const u8* block, size_t available, const u8* header);

  const u8* data() const { return data_; }
  size_t length() const { return length_; }
  u32 word(int i) const { return words_[i & 1]; }
  records::QornLibClient& owned() { return owned_; }

 private:
  u32 words_[2] = {0, 0};
  const u8* data_ = nullptr;
  size_t length_ = 0;
  const QueryExchangeRequest* owner_ = nullptr;
  records::QornLibClient owned_;
};

}  // namespace lw::exchange
