// The grid transport's reply slot: request id, done flag, event, reply pointer.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibGrid {
 public:
  struct ReplySlot {
    i32 requestId;
    i32 done;
    void* event;
    void* reply;
    // The reply pointer is left as it was: the grid hands slots out with it still set.
    ReplySlot() : requestId(0), done(0), event(nullptr) {}
  };
};

}  // namespace lw::records
