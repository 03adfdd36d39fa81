// The client's reader of a '*' group's items: writes what the codec's NextField tells of them into a
// client as a "META" record (field 256 the number of each wrapped field and field 1 the field itself,
// re-encoded; the named texts under their kind bytes).
#pragma once

#include "records/client/qorn_lib_client.h"
#include "records/codec/field_reader.h"

namespace lw::records {

class MetaRecordSink final : public FieldGroupSink {
 public:
  explicit MetaRecordSink(QornLibClient* meta) : meta_(meta) {}
  void Begin() override {
    meta_->Clear();
    meta_->StartRecord("META");
  }
  void Field(u32 id, ByteRange field) override {
    meta_->AddLong(256, id);
    meta_->CopyField(1, field.data(), RangeEnd(field));
  }
  void Text(u8 kind, const u8* data, i32 length) override { meta_->AddString(kind, data, length); }

 private:
  QornLibClient* meta_;
};

}  // namespace lw::records
