/*
 * Turns one pending row change into a record ready to send. The mode is first reduced to an action
 * letter, and an edit or delete must prove that it can name its rows. Only then is the record
 * opened, so a refusal leaves the request untouched. The value list is then walked twice,
 * snapshots before new values, so the two groups never interleave.
 */
#include "data/recordset/change_record.h"

#include "records/client/qorn_lib_client.h"

namespace lw::data {

namespace {

constexpr u32 kGlobalIdField = 2;
constexpr u32 kTableNameField = 10;
constexpr u32 kActionField = 11;
constexpr u32 kWhereField = 15;
constexpr u32 kSnapshotField = 17;
constexpr u32 kOrderField = 18;
constexpr u32 kNewValueField = 70;

// Zero stands for a mode that has no letter; the caller takes it as a refusal, so a new mode needs
// a case here before it can be sent.
char ActionLetter(ChangeMode mode) {
  switch (mode) {
    case ChangeMode::kEdit: return 'E';
    case ChangeMode::kInsert: return 'I';
    case ChangeMode::kDelete: return 'D';
    default: return 0;
  }
}

}  // namespace

bool BuildChangeRecord(records::QornLibClient* request, ChangeMode mode, const ChangeTarget& target,
                       const WhereOrder& texts, const RecordsetValueList& values,
                       const std::vector<std::string>& keyColumns) {
  const char action = ActionLetter(mode);
  if (!request || !action) return false;
  const bool namesRows = mode == ChangeMode::kEdit || mode == ChangeMode::kDelete;
  if (namesRows) {
    if (keyColumns.empty()) return false;
    for (const std::string& key : keyColumns) {
      if (!values.HasSnapshot(key)) return false;
    }
  }
  request->StartRecord("DATI");
  // The id wins when both are present, and the table name is then left out.
  if (target.globalId) {
    request->AddEightLongs(kGlobalIdField, target.globalId);
  } else if (!target.tableName.empty()) {
    request->AddText(kTableNameField, target.tableName.c_str());
  }
  if (namesRows) {
    if (!texts.where.empty()) request->AddText(kWhereField, texts.where.c_str());
    if (!texts.order.empty()) request->AddText(kOrderField, texts.order.c_str());
  }
  request->AddByte(kActionField, static_cast<u8>(action));
  for (const RecordsetValue& node : values.Nodes()) {
    // Each name is followed directly by its value, and that adjacency is what ties the two
    // together.
    if (!node.snapshot) continue;
    request->AddText(kSnapshotField, node.name.c_str());
    request->AddPairValue(&node.value);
  }
  for (const RecordsetValue& node : values.Nodes()) {
    if (node.snapshot) continue;
    request->AddText(kNewValueField, node.name.c_str());
    request->AddPairValue(&node.value);
  }
  return true;
}

}  // namespace lw::data
