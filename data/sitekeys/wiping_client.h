// A record client for records that carry key material: its transmit bytes are overwritten when it goes
// (and whenever the owner asks), so the material does not linger in freed memory.
#pragma once

#include <string.h>

#include "records/client/qorn_lib_client.h"

namespace lw::data {

class WipingClient {
 public:
  WipingClient() = default;
  ~WipingClient() { Wipe(); }
  WipingClient(const WipingClient&) = delete;
  WipingClient& operator=(const WipingClient&) = delete;

  records::QornLibClient& get() { return client_; }
  records::QornLibClient* operator->() { return &client_; }
  void Wipe() {
    u8* bytes = client_.GetTxBuffer();
    if (!bytes) return;
    const i32 used = client_.GetTxLength();
    const i32 n = client_.GetTxCapacity() > used ? client_.GetTxCapacity() : used;
    if (n > 0) explicit_bzero(bytes, static_cast<size_t>(n));
  }

 private:
  records::QornLibClient client_;
};

}  // namespace lw::data
