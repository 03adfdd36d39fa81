#include "data/definitions/table_def.h"

#include <cstring>

#include "records/client/definition_record.h"
#include "records/client/definition_text.h"
#include "records/codec/field_head.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

namespace {

template <class T>
T* ItemAt(const std::vector<std::unique_ptr<T>>& items, i32 index) {
  if (index < 0) index = 0;
  return static_cast<size_t>(index) < items.size() ? items[static_cast<size_t>(index)].get() : nullptr;
}

}  // namespace

QornLibTableDef::QornLibTableDef(i32 environment) : environment_(environment) {}

QornLibTableDef::QornLibTableDef(const QornLibTableDef* source) {
  if (!source) return;
  environment_ = source->environment_;
  name_ = source->name_;
  std::memcpy(globalId_, source->globalId_, sizeof globalId_);
  for (const auto& column : source->columns_) AddColumn(new records::QornLibColumnDef(column.get()));
}

QornLibTableDef::~QornLibTableDef() = default;

void QornLibTableDef::SetName(const char* text, i32 length) {
  if (!text) {
    name_.clear();
    return;
  }
  name_.assign(text, length < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(length)));
}

i32 QornLibTableDef::NameIs(const char* text) const {
  if (name_.empty() || !text) return 0;
  return records::EqualsIgnoringCase(name_.c_str(), text);
}

void QornLibTableDef::SetGlobalId(const i32 id[8]) {
  if (id) std::memcpy(globalId_, id, sizeof globalId_);
}

void QornLibTableDef::AddColumn(records::QornLibColumnDef* column) {
  if (!column) return;
  const i32 index = static_cast<i32>(columns_.size());
  columns_.emplace_back(column);
  column->SetNext(nullptr);
  column->SetColumnIndex(index);
  if (column->GetFieldId() < 0) column->SetFieldId(index);
  if (index > 0) columns_[static_cast<size_t>(index) - 1]->SetNext(column);
}

void QornLibTableDef::AddNestedTable(QornLibTableDef* table) {
  if (table) nested_.emplace_back(table);
}

records::QornLibColumnDef* QornLibTableDef::FindColumn(const char* name) const {
  for (const auto& column : columns_) {
    if (column->NameIs(name)) return column.get();
  }
  return nullptr;
}

records::QornLibColumnDef* QornLibTableDef::ColumnAt(i32 index) const { return ItemAt(columns_, index); }
QornLibTVCH* QornLibTableDef::TVCHAt(i32 index) const { return ItemAt(tvch_, index); }
QornLibRelationship* QornLibTableDef::RelationshipAt(i32 index) const { return ItemAt(relationships_, index); }
QornLibTableDef* QornLibTableDef::NestedAt(i32 index) const { return ItemAt(nested_, index); }

const char* QornLibTableDef::MarkedColumnName(i32 index) const {
  for (const auto& column : columns_) {
    if (column->GetAttribute21() == 0) continue;
    if (index-- == 0) return column->GetName();
  }
  return nullptr;
}

void QornLibTableDef::ParseDefinitionRecord(const u8* record, i32 length) {
  if (!record || length < 8) return;
  if (records::DefinitionTagIs(record, length, "DMEG")) {
    auto nested = std::make_unique<QornLibTableDef>(environment_);
    records::FieldView name;
    if (records::FindField(records::DefinitionRecordFields(record, length), 10, &name)) {
      records::OptionalText slot;
      records::SetTextBytes(&slot, name.data, name.length);
      nested->SetName(slot->c_str());
    }
    nested_.push_back(std::move(nested));
  } else if (records::DefinitionTagIs(record, length, "DMEF")) {
    auto column = std::make_unique<records::QornLibColumnDef>();
    column->ReadDMEF(record, length);
    // Numbered by position whatever field 10 says: this parse does not read it.
    column->SetFieldId(-1);
    AddColumn(column.release());
  } else if (records::DefinitionTagIs(record, length, "DMEE")) {
    if (!presentation_) presentation_ = std::make_unique<records::PresentationInfo>();
    presentation_->ReadDMEE(record, length);
  } else if (records::DefinitionTagIs(record, length, "DMER")) {
    auto relationship = std::make_unique<QornLibRelationship>();
    relationship->ReadDMER(record, length);
    if (!relationships_.empty()) relationships_.back()->next = relationship.get();
    relationships_.push_back(std::move(relationship));
  } else if (records::DefinitionTagIs(record, length, "TVCH")) {
    auto entry = std::make_unique<QornLibTVCH>();
    entry->ReadTVCH(record, length);
    if (!tvch_.empty()) tvch_.back()->next = entry.get();
    tvch_.push_back(std::move(entry));
  }
}

void QornLibTableDef::ParseReply(const u8* reply, i32 length) {
  if (!reply || length < 8) return;
  const u8* p = reply;
  const u8* const end = reply + length;
  while (end - p >= 8) {
    const i32 available = static_cast<i32>(end - p);
    const records::ByteRange fields = records::DefinitionRecordFields(p, available);
    const bool array = records::DefinitionTagIs(p, available, "ARAY");
    const bool group = records::DefinitionTagIs(p, available, "DMEG");
    if (!array && !group) return;
    records::FieldIterator it(fields);
    records::FieldView f;
    while (it.Next(&f)) {
      if (f.id == records::kFieldIdEmbedded && f.type == '+') {
        ParseDefinitionRecord(f.data, f.length);
      } else if (group && f.id == 2) {
        if (f.length == 32) {
          for (i32 i = 0; i < 8; ++i) globalId_[i] = foundation::LoadI32(f.data + 4 * i);
        }
      } else if (group && f.id == 10) {
        records::OptionalText text;
        records::SetTextBytes(&text, f.data, f.length);
        name_ = *text;
      } else if (group && f.id == 21) {
        flags_ = static_cast<u32>(records::QornLibClient::FieldToLong(f.data, f.length, f.type));
      }
    }
    const u32 declared = records::wire::LoadRecordLength(p);
    // A record that claims more than the reply holds was read as far as it goes: nothing follows it.
    if (declared < 8 || declared > static_cast<u32>(available)) return;
    p += declared;
  }
}

}  // namespace lw::data
