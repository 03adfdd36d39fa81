// The recordset's columns: lookups by name and number, the table definition behind them, and the step
// query that prepares a table's reference-data cache.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "data/definitions/host_table_defs.h"
#include "data/definitions/table_def.h"
#include "data/executor/qorn_lib_query_step_exe.h"
#include "data/recordset/qorn_lib_recordset.h"
#include "data/refcache/reference_data_binding.h"
#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_column_def.h"
#include "transport/qorn_lib_host.h"

namespace lw::data {

using records::QornLibColumnDef;

namespace {

// Ignores case, and a null name matches nothing, not even another null.
bool SameName(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

}  // namespace

// May return null, which the loops over GetNext treat as an empty list.
QornLibColumnDef* QornLibRecordset::AnswerColumns() const {
  if (mode_ == kStepFile) return executor_ ? executor_->GetColumns() : nullptr;
  return request_.GetColumnDefs();
}

// With a host and a table name the definition is looked up on every call. Otherwise it is fetched
// once and kept by the recordset, which owns the returned pointer. The sources are tried in a
// fixed order: the table name when there is no host, the id in the answer's end-of-data value,
// then the id set on the recordset.
const QornLibTableDef* QornLibRecordset::TableDefinition() {
  transport::QornLibHost* host = GetHost();
  if (host && hasTable_) return FindTableDef(host, table_.c_str());
  if (definitionFetched_) return fetchedDefinition_.get();
  auto definition = std::make_unique<QornLibTableDef>(environment_);
  if (!host && hasTable_ && !table_.empty()) {
    definition->FetchByName(table_.c_str());
  } else if (const u8* value = request_.GetEndOfDataValue()) {
    i32 id[8];
    // Reads eight 32-bit numbers at offsets 0, 4 and so on up to 28, 32 bytes in all, the same
    // layout BuildWhere reads.
    for (i32 i = 0; i < 8; ++i) id[i] = foundation::LoadI32(value + 4 * i);
    definition->FetchByGlobalId(id, nullptr);
  } else if (GlobalIdSet()) {
    definition->FetchByGlobalId(globalId_, nullptr);
  } else {
    return nullptr;  // nothing to fetch by (yet): asked again once the answer may name the table
  }
  // Kept whatever the fetch gave: name lookups in a row loop must not each cost a request.
  definitionFetched_ = true;
  fetchedDefinition_ = std::move(definition);
  return fetchedDefinition_.get();
}

// The result is a position when the answer was read as collections and a field id otherwise, or -1
// when no name matches. Unlike ColumnCount and ColumnName, it does not fetch the answer first.
i32 QornLibRecordset::ColumnIndex(const char* name) {
  if (!name || !*name) return -1;
  // Once there are collections they alone decide: a name missing from them gives -1 without asking
  // the table definition.
  if (collections_.GetSize() > 0) {
    for (i32 i = 0; i < collections_.GetSize(); ++i) {
      if (collections_.GetAt(i)->NameIs(name)) return i;
    }
    return -1;
  }
  for (QornLibColumnDef* c = AnswerColumns(); c; c = c->GetNext()) {
    // Columns with a negative field id are skipped, as such a result would read as not found.
    if (c->GetFieldId() >= 0 && SameName(c->GetName(), name)) return c->GetFieldId();
  }
  // Comes last because it may cost a request. It can find a column of the table that the answer
  // does not carry.
  const QornLibTableDef* definition = TableDefinition();
  if (!definition) return -1;
  for (i32 i = 0; i < definition->ColumnCount(); ++i) {
    const QornLibColumnDef* c = definition->ColumnAt(i);
    if (SameName(c->GetName(), name)) return c->GetFieldId();
  }
  return -1;
}

i32 QornLibRecordset::ColumnCount() {
  if (state_ == kNotFetched) Fetch();
  if (mode_ == kStepFile) return executor_ ? executor_->GetColumnCount() : 0;
  // Counting stops at the first missing reply set: with sets 0 and 1 present and 2 missing, the
  // result is 2 even if more follow. Collections count only when there are no reply sets.
  i32 n = 0;
  while (n < request_.GetReplySetCount() && request_.GetReplySet(n)) ++n;
  return n > 0 ? n : collections_.GetSize();
}

i32 QornLibRecordset::ColumnName(i32 index, char* buffer) {
  if (!buffer) return 0;
  // Cleared before any lookup, so a caller that ignores a 0 result still reads an empty string.
  buffer[0] = 0;
  if (state_ == kNotFetched) Fetch();
  const char* name = nullptr;
  // Within the collections the index is a position. Any other index, negative ones included, is
  // matched against the field ids of the answer's columns.
  if (index >= 0 && index < collections_.GetSize()) {
    name = collections_.GetAt(index)->Name();
  } else {
    for (QornLibColumnDef* c = AnswerColumns(); c; c = c->GetNext()) {
      if (c->GetFieldId() == index) {
        name = c->GetName();
        break;
      }
    }
  }
  if (!name) return 0;
  // The buffer holds 100 bytes: a longer name is cut, never written past it.
  std::snprintf(buffer, kColumnNameSize, "%s", name);
  return 1;
}

// Looks at the answer's columns only, so it can return 0 for a name that ColumnIndex finds in the
// collections or the table definition.
i32 QornLibRecordset::HasColumn(const char* name) {
  if (state_ == kNotFetched) Fetch();
  for (QornLibColumnDef* c = AnswerColumns(); c; c = c->GetNext()) {
    if (SameName(c->GetName(), name)) return 1;
  }
  return 0;
}

// Searches the table definition and not the answer, so it needs both a host and a table name.
QornLibColumnDef* QornLibRecordset::FindColumnDefByName(const char* name) {
  transport::QornLibHost* host = GetHost();
  if (!hasTable_ || !host || !name) return nullptr;
  const QornLibTableDef* definition = FindTableDef(host, table_.c_str());
  return definition ? definition->FindColumn(name) : nullptr;
}

QornLibColumnDef* QornLibRecordset::FindColumnDefByNumber(i32 n) {
  for (QornLibColumnDef* c = request_.GetColumnDefs(); c; c = c->GetNext()) {
    if (c->GetFieldId() == n) return c;
  }
  transport::QornLibHost* host = GetHost();
  if (!hasTable_ || !host || n < 0) return nullptr;
  const QornLibTableDef* definition = FindTableDef(host, table_.c_str());
  // The number changes meaning here: the answer's columns were matched by field id, while the
  // definition is read by position.
  return definition ? definition->ColumnAt(n) : nullptr;
}

// Returns 1 only when the step is out of range and the recordset is put at its end. A refused text
// gives 0, and so does a step whose reference data was loaded, so 0 alone does not mean failure.
i32 QornLibRecordset::SetStepQuery(const char* text) {
  transport::QornLibHost* host = GetHost();
  if (!text || text[0] != '?' || !host) return 0;
  const char* body = text + 1;
  i32 commas = 0;
  for (const char* p = body; *p; ++p) {
    if (*p == '?' || *p == '!') return 0;
    commas += *p == ',';
  }
  // Exactly three commas are required, which also guarantees that the search below finds one. For
  // "?items,a,b,c" the table name is the first 5 characters, "items", and ParseText gets "a,b,c".
  if (commas != 3) return 0;
  const char* comma = std::strchr(body, ',');
  const size_t tableLength = static_cast<size_t>(comma - body);
  // A longer name is refused rather than cut: a cut name would be another table's.
  if (tableLength == 0 || tableLength > static_cast<size_t>(kMaxTableName)) return 0;
  const std::string table(body, tableLength);
  SetTableName(table.c_str());
  querySteps_.push_back(std::make_unique<QornLibQueryStep>(this));
  QornLibQueryStep* step = querySteps_.back().get();
  if (!step->ParseText(comma + 1)) return 0;
  if (step->IsOutOfRange()) {
    state_ = kAtEnd;
    return 1;
  }
  QornLibTableDef definition(environment_);
  LoadReferenceData(&definition, host, table.c_str(), cacheFolder_);
  return 0;
}

}  // namespace lw::data
