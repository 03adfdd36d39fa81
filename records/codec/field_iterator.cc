// FieldIterator's reading of the layouts the inline path leaves to NextField. See field_iterator.h.
#include "records/codec/field_iterator.h"

namespace lw::records {

bool FieldIterator::NextGeneral(FieldView* out) {
  FieldView f;
  f.at = p_;
  const u8* p = p_;
  NextField(&p, end_, &f.id, &f.data, &f.length, &f.type, nullptr, nullptr, &f.span);
  if (!p || p == f.at) {
    p_ = nullptr;
    broken_ = true;
    return false;
  }
  f.next = p_ = p;
  *out = f;
  return true;
}

}  // namespace lw::records
