// A field waiting to be written into a trace record: a 32-bit number ('E') or a text ('s').
#pragma once

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

struct PendingField {
  i32 id = 0;
  u8 type = 0;  // 'E' number, 's' text
  u32 number = 0;
  const char* text = nullptr;  // not owned
  i32 length = 0;              // of the text

  // Writes the field into the record: nothing for an id below 1, another type, or a text that is null
  // or of negative length.
  void AddTo(records::QornLibClient* record) const;
};

}  // namespace lw::exchange
