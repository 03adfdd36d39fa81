// Changing the table behind a recordset: snapshot values of the key columns, new values, and the
// "DATI" change record that carries them to the data server's journal.
//
// An edit or a delete reaches the rows its key values name. Without a snapshot of every key column it
// would reach rows nobody chose (with an SQL text that has no where part, every row of the table), so
// such a change is never sent: BuildWhere throws instead, as it does when the send fails or the server
// refuses the change.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/definitions/table_def.h"
#include "data/recordset/change_record.h"
#include "data/recordset/qorn_lib_recordset.h"
#include "exchange/diagnostics/flow_error.h"
#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_column_def.h"
#include "records/codec/field_iterator.h"
#include "transport/client_transact.h"

namespace lw::data {

using foundation::FieldValue;
using records::QornLibErrorBlock;

namespace {

// A heap copy of the block for the catcher to own.
[[noreturn]] void ThrowCopy(const QornLibErrorBlock& block) {
  auto* copy = new QornLibErrorBlock();
  std::memcpy(copy->Routine, block.Routine, sizeof copy->Routine);
  std::memcpy(copy->Line, block.Line, sizeof copy->Line);
  std::memcpy(copy->SqlState, block.SqlState, sizeof copy->SqlState);
  std::memcpy(copy->ColumnName, block.ColumnName, sizeof copy->ColumnName);
  if (block.DetailText) copy->SetDetailText(block.DetailText);
  copy->RowsAffected = block.RowsAffected;
  copy->LogicalError = block.LogicalError;
  copy->BaseError = block.BaseError;
  copy->OsError = block.OsError;
  copy->ShmmemError = block.ShmmemError;
  throw copy;
}

std::vector<std::string> KeyColumns(const QornLibTableDef* definition) {
  std::vector<std::string> keys;
  if (!definition) return keys;
  for (i32 k = 0;; ++k) {
    const char* name = definition->MarkedColumnName(k);
    if (!name || !*name) break;
    keys.emplace_back(name);
  }
  return keys;
}

}  // namespace

i32 QornLibRecordset::TakeSnapshot() {
  const QornLibTableDef* definition = TableDefinition();
  if (!definition) return 0;
  values_.ClearSnapshots();
  const std::vector<std::string> keys = KeyColumns(definition);
  for (const std::string& key : keys) {
    i32 field = -1;
    for (records::QornLibColumnDef* c = AnswerColumns(); c; c = c->GetNext()) {
      if (strcasecmp(c->GetName(), key.c_str()) == 0) field = c->GetFieldId();
    }
    if (field < 0) continue;
    FieldValue value;
    ReadAnswerValue(field, &value);
    values_.AddSnapshot(key, value);
  }
  return keys.empty() ? 0 : 1;
}

void QornLibRecordset::BeginEdit() {
  if (mode_ != kSql && TakeSnapshot()) changeMode_ = ChangeMode::kEdit;
}

void QornLibRecordset::BeginInsert() { changeMode_ = ChangeMode::kInsert; }

void QornLibRecordset::SetValue(const char* name, const FieldValue* value) {
  if (name) values_.SetValue(name, value);
}

i32 QornLibRecordset::Delete() {
  if (mode_ == kSql || !TakeSnapshot()) return 0;
  changeMode_ = ChangeMode::kDelete;
  BuildWhere();
  return 1;
}

void QornLibRecordset::BuildWhere() {
  if (changeMode_ == ChangeMode::kNone) return;
  if (values_.Empty() && changeMode_ != ChangeMode::kDelete) return;
  WhereOrder texts;
  if (changeMode_ == ChangeMode::kEdit || changeMode_ == ChangeMode::kDelete) texts = SplitWhereOrder(text_);

  ChangeTarget target;
  i32 id[8] = {};
  if (const u8* value = request_.GetEndOfDataValue()) {
    for (i32 i = 0; i < 8; ++i) id[i] = foundation::LoadI32(value + 4 * i);
    target.globalId = id;
  } else if (GlobalIdSet()) {
    target.globalId = globalId_;
  } else if (hasTable_) {
    target.tableName = table_;
  }

  records::QornLibClient change(request_.GetHost());
  change.SetEnvironment(static_cast<u32>(environment_));
  if (!BuildChangeRecord(&change, changeMode_, target, texts, values_, KeyColumns(TableDefinition()))) {
    exchange::ReportFlowPoint(kFlowRecordsetChangeRefused);
    QornLibErrorBlock refused;
    std::snprintf(refused.Routine, sizeof refused.Routine, "%s", "BuildWhere");
    refused.LogicalError = kChangeWithoutKeys;
    refused.SetDetailText("change refused: no value for every key column");
    ThrowCopy(refused);
  }
  QornLibErrorBlock status;
  records::QornLibRequestAddress address;
  if (!transport::Transact(&change, &status, &address)) ThrowCopy(status);
  // The server's own refusal (a duplicate key, a condition it cannot run) is a failed change too: on a
  // TCP road it arrives in the error block, on the others as an error reply.
  const u8* reply = change.GetRxBuffer();
  const i32 replyLength = change.GetRxLength();
  const bool errorReply = reply && replyLength >= 8 && (std::memcmp(reply, "QOER", 4) == 0 || std::memcmp(reply, "QERR", 4) == 0);
  if (errorReply && std::memcmp(reply, "QOER", 4) == 0) {
    const records::ByteRange body = records::FieldsAfterHeader(reply, static_cast<i64>(replyLength));
    status.SetFromErrorReply(body.data(), static_cast<i32>(body.size()));
  }
  if (errorReply && !status.HasError()) status.SetLogicalError(kChangeRefusedByServer);
  if (status.HasError() || status.BaseError != 0 || status.OsError != 0) {
    if (!status.Routine[0]) std::snprintf(status.Routine, sizeof status.Routine, "%s", "BuildWhere");
    ThrowCopy(status);
  }
}

}  // namespace lw::data
