// Runs the pinned request's getters over arbitrary reply bytes (as the receive buffer, and as reply set
// 0) and checks their promise: every pointer they return lies inside the reply, the set or the request's
// number text, with its length. Shared by the fuzz target and the mutation test.
#pragma once

#include <cstring>
#include <memory>

#include "records/client/qorn_lib_reply_set.h"
#include "transport/pinned/qorn_lib_pinned_request.h"

namespace lw::transport::testing {

inline bool PinnedReplyKeepsItsBounds(const u8* data, size_t size) {
  if (size > (1u << 20)) return true;
  const i32 n = static_cast<i32>(size);
  for (int asSet = 0; asSet < 2; ++asSet) {
    QornLibPinnedRequest req(nullptr, "fuzz", nullptr, nullptr);
    const u8* lo = nullptr;
    const u8* hi = nullptr;
    if (asSet) {
      auto* set = new records::QornLibReplySet;
      set->SetData(data, n, true);
      req.job->request.SetReplySet(0, set);
      lo = data;
      hi = data + size;
    } else {
      req.job->request.SetReply(data, n);
      lo = req.job->request.GetRxBuffer();
      hi = lo ? lo + req.job->request.GetRxLength() : nullptr;
    }
    auto inside = [&](const u8* p, i32 length, bool numberText) {
      if (!p) return length == 0;
      if (length < 0) return false;
      if (numberText) return length < 32;
      return lo && p >= lo && p + length <= hi;
    };
    (void)req.HasReply();
    for (const char* name : {"E", "name", "n", "\x01"}) {
      i32 length = 0;
      const u8* v = req.GetValueByName(name, &length);
      u32 field = 0;
      u8 type = 0;
      const u8* d = nullptr;
      i32 fl = 0;
      const bool found = req.FindNamedField(name, &field, &d, &fl, &type) == 1;
      if (found && !inside(d, fl, false)) return false;
      if (!inside(v, length, found && type == 'E')) return false;
    }
    for (i32 i = -1; i < 10; ++i) {
      i32 length = 0;
      const u8* v = req.GetValueByIndex(i, &length);
      if (!inside(v, length, false)) return false;
    }
  }
  return true;
}

}  // namespace lw::transport::testing
