// FieldIterator's reading of the layouts the inline path leaves to NextField. See field_iterator.h.
#include "records/codec/field_iterator.h"

namespace lw::records {

namespace {

// A '*' group's name: its first text of kind 2, pointing into the record.
class GroupNameSink final : public FieldGroupSink {
 public:
  void Begin() override { name_ = {}, found_ = false; }
  void Field(u32, ByteRange) override {}
  void Text(u8 kind, const u8* data, i32 length) override {
    if (kind != kGroupNameKind || found_) return;
    found_ = true;
    name_ = ByteRange(data, static_cast<size_t>(length));
  }
  ByteRange name() const { return name_; }

 private:
  static constexpr u8 kGroupNameKind = 2;
  ByteRange name_;
  bool found_ = false;
};

}  // namespace

bool FieldIterator::NextGeneral(FieldView* out) {
  FieldView f;
  f.at = p_;
  const u8* p = p_;
  bool marker = false;
  if (*p == '$' && (options_ & kMarkers)) {
    // The marked field, read as a field of its own (a group in it as its first field).
    marker = true;
    ++p;
    NextField(&p, end_, &f.id, &f.data, &f.length, &f.type, nullptr, nullptr, &f.span);
  } else if (*p == '*' && (options_ & kGroupNames)) {
    GroupNameSink name;
    NextField(&p, end_, &f.id, &f.data, &f.length, &f.type, nullptr, &name, &f.span);
    groupAt_ = f.at;
    groupName_ = name.name();
  } else {
    NextField(&p, end_, &f.id, &f.data, &f.length, &f.type, nullptr, nullptr, &f.span);
  }
  if (!p || p == f.at) {
    p_ = nullptr;
    broken_ = true;
    return false;
  }
  f.next = p_ = p;
  if (marker) markerAt_ = f.at;
  *out = f;
  return true;
}

}  // namespace lw::records
