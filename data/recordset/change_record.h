// The "DATI" change record a recordset sends to edit, insert or delete rows of its table through the data
// server's journal:
//   2  '8'  the table's global id (when there is one)      10 text the table name (when there is no id)
//   15 text where text, 18 text order text (edit and delete, when not empty)
//   11 'B'  'E' edit, 'I' insert, 'D' delete
//   17 text name of a snapshot value, then the value as a name/value pair value (each snapshot, list order)
//   70 text name of a new value, then its value the same way (each new value, list order)
// An edit or a delete names its rows by the snapshot values of the table's key columns: without a
// snapshot of every key column it would reach rows nobody chose, so no record is built.
#pragma once

#include <string>
#include <vector>

#include "data/recordset/recordset_values.h"
#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::data {

struct ChangeTarget {
  const i32* globalId = nullptr;  // 8 words, or null
  std::string tableName;
};

// Starts a "DATI" record in request and writes the change. False, with nothing written, for mode none,
// and for an edit or a delete without key columns or without a snapshot of one of them.
bool BuildChangeRecord(records::QornLibClient* request, ChangeMode mode, const ChangeTarget& target,
                       const WhereOrder& texts, const RecordsetValueList& values,
                       const std::vector<std::string>& keyColumns);

}  // namespace lw::data
