// The value list a recordset keeps for a change: snapshot values of the row as it was read, and new
// values the caller sets. New nodes go to the front, so a lookup from the front answers a new value
// before the snapshot of the same name. Names compare ignoring case and are kept at full length.
#pragma once

#include <list>
#include <string>

#include "foundation/values/field_value.h"

namespace lw::data {

// What a recordset's change record does to the table.
enum class ChangeMode : i32 { kNone = 0, kEdit = 1, kInsert = 2, kDelete = 3 };

struct RecordsetValue {
  std::string name;
  bool snapshot = false;
  foundation::FieldValue value;
};

class RecordsetValueList {
 public:
  void Clear() { nodes_.clear(); }
  bool Empty() const { return nodes_.empty(); }

  // A snapshot node for name, holding a copy of value, at the front.
  void AddSnapshot(const std::string& name, const foundation::FieldValue& value);
  // The first new-value node of the name takes a copy of value; without one a new node goes to the front.
  // A null value sets the node to null.
  void SetValue(const std::string& name, const foundation::FieldValue* value);
  // The first node from the front whose name equals name ignoring case; null when none.
  const foundation::FieldValue* Find(const std::string& name) const;
  // Removes every snapshot node (a new snapshot replaces the old one).
  void ClearSnapshots() { nodes_.remove_if([](const RecordsetValue& n) { return n.snapshot; }); }
  // 1 when a snapshot node of the name exists.
  bool HasSnapshot(const std::string& name) const;

  // Nodes in list order (front first).
  const std::list<RecordsetValue>& Nodes() const { return nodes_; }

 private:
  std::list<RecordsetValue> nodes_;
};

// Splits a select text into the where text and the order text a change record carries:
//   "select a from t where x=1 order by a"  ->  where "x=1 " (the blank before "order" kept), order "a".
// The keywords are found in any case, outside quoted literals and outside parentheses, each between
// blanks; comments outside literals count as blanks and are left out of both texts. A text with more than
// one outer "where", an unclosed literal or comment, or unbalanced parentheses is
// unclear: it gives no where text and no order text, so that no change is aimed at rows by a guess.
struct WhereOrder {
  std::string where;
  std::string order;
  bool clear = true;  // false: the text could not be split with confidence
};
WhereOrder SplitWhereOrder(const std::string& sql);

}  // namespace lw::data
