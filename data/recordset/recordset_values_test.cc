/*
 * Checks how a change to a table row is put together. Snapshot values and new values go into a
 * RecordsetValueList, SplitWhereOrder cuts the select text into where and order text, and
 * BuildChangeRecord joins these with the table and the key names into a DATI record or returns
 * false. The tests read the record back by field number. Each one builds its own lists and
 * records, so they share no state and can run in any order.
 */
#include "data/recordset/recordset_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/recordset/change_record.h"
#include "records/client/qorn_lib_client.h"
#include "records/tools/record_checks.h"

namespace lw::data {
namespace {

using foundation::FieldValue;
using records::QornLibClient;

// The result can go straight into AddSnapshot, which copies it. SetValue takes a pointer instead,
// so its callers keep the value in a named variable first.
FieldValue LongValue(i32 v) {
  FieldValue f;
  f.SetLong(v);
  return f;
}

TEST(RecordsetValueList, NewValuesAnswerBeforeSnapshotsOfTheSameName) {
  RecordsetValueList list;
  list.AddSnapshot("price", LongValue(3));
  list.AddSnapshot("id", LongValue(1));
  EXPECT_EQ(3, list.Find("PRICE")->GetLong());

  // The new node goes in front of both snapshots, so a lookup of price now meets 5 before the
  // snapshot's 3, while id still falls through to its snapshot.
  const FieldValue five = LongValue(5);
  list.SetValue("Price", &five);
  EXPECT_EQ(5, list.Find("price")->GetLong());
  EXPECT_EQ(1, list.Find("id")->GetLong());
  // Names must agree in length as well as in letters, so neither a shorter nor a longer name
  // matches "price".
  EXPECT_EQ(nullptr, list.Find("pric"));
  EXPECT_EQ(nullptr, list.Find("prices"));

  // Setting again changes the same new-value node; the snapshot stays.
  const FieldValue six = LongValue(6);
  // Had this added a second node instead of reusing the first, Find would still answer 6; only the
  // count of new nodes tells the two apart.
  list.SetValue("PRICE", &six);
  i32 newNodes = 0;
  for (const auto& n : list.Nodes()) newNodes += n.snapshot ? 0 : 1;
  EXPECT_EQ(1, newNodes);
  EXPECT_EQ(6, list.Find("price")->GetLong());
  EXPECT_TRUE(list.HasSnapshot("Price"));

  // A null pointer stores a null value under the name. Find then returns a node's value that is
  // null, not a null pointer.
  list.SetValue("note", nullptr);
  EXPECT_TRUE(list.Find("note")->IsNull());
  EXPECT_FALSE(list.HasSnapshot("note"));

  // Long names are kept whole: two names equal in their first 67 characters stay apart.
  const std::string a = std::string(70, 'n') + "a";
  const std::string b = std::string(70, 'n') + "b";
  list.SetValue(a, &five);
  list.SetValue(b, &six);
  EXPECT_EQ(5, list.Find(a)->GetLong());
  EXPECT_EQ(6, list.Find(b)->GetLong());
  list.Clear();
  EXPECT_TRUE(list.Empty());
}

TEST(SplitWhereOrder, FindsOuterKeywordsOnly) {
  struct Case {
    const char* sql;
    const char* where;
    const char* order;
    bool clear;
  };
  // Blanks in the expected texts matter. In "x=1 -- order by a\n order by b" the where text keeps
  // the blank before the comment, one blank in place of the comment, the line end, and the blank
  // before the outer "order". A text without an outer where yields no order text either, yet stays
  // clear.
  const Case cases[] = {
      {"select a from t where x=1 order by a", "x=1 ", "a", true},
      {"SELECT a FROM t WHERE  x=1   ORDER   BY a desc", "x=1   ", "a desc", true},
      {"select a from t", "", "", true},
      {"select a from t order by a", "", "", true},
      {"select a from t where name='a where b' order by a", "name='a where b' ", "a", true},
      {"select a from t where x in (select y from u where z=1)", "x in (select y from u where z=1)", "", true},
      {"select a from t where note='order by x'", "note='order by x'", "", true},
      {"select a from t where x=1 union select a from u where y=2", "", "", false},
      {"select a from t where x='open", "", "", false},
      {"select a from t where (x=1", "", "", false},
      {"select nowhere from t", "", "", true},
      {"where x=1", "", "", true},  // the keyword must follow something
      // Comments are blanks: no keyword inside one counts, and none travels into the texts.
      {"select a from t where x=1 /* order by a */", "x=1  ", "", true},
      {"select a from t where x=1 -- order by a\n order by b", "x=1  \n ", "b", true},
      {"select a from t where x=1 -- note", "x=1  ", "", true},
      {"select a from t /* where y=2 */ where x='--' order by a", "x='--' ", "a", true},
      {"select a from t where x='/*' order by a", "x='/*' ", "a", true},
      {"select a from t where x=1 /* open", "", "", false},
  };
  for (const Case& k : cases) {
    // Names the select text in a failure message, since all cases share the same three checks.
    SCOPED_TRACE(k.sql);
    const WhereOrder got = SplitWhereOrder(k.sql);
    EXPECT_EQ(k.where, got.where);
    EXPECT_EQ(k.order, got.order);
    EXPECT_EQ(k.clear, got.clear);
  }
}

// The text fields with the number, in order.
std::vector<std::string> Texts(QornLibClient* c, u32 id) {
  std::vector<std::string> out;
  char buffer[256];
  // Asks for occurrence 0, 1, 2 and so on until the call returns 0, so a missing field gives an
  // empty list.
  for (i32 k = 0; c->GetTextN(id, k, buffer, sizeof buffer, 0); ++k) out.push_back(buffer);
  return out;
}

TEST(ChangeRecord, EditCarriesKeysWhereOrderAndValues) {
  RecordsetValueList values;
  values.AddSnapshot("id", LongValue(4));
  values.AddSnapshot("price", LongValue(3));
  const FieldValue nine = LongValue(9);
  values.SetValue("price", &nine);
  // Eight 32-bit numbers, which is why field 2 is expected to be 32 bytes long.
  const i32 id[8] = {1, 2, 3, 4, 5, 0, 7, 8};

  QornLibClient edit;
  // The key is given as "ID" and the snapshot is named "id"; the match ignores case, and field 18
  // carries the snapshot's spelling.
  ASSERT_TRUE(BuildChangeRecord(&edit, ChangeMode::kEdit, {id, "items"},
                                SplitWhereOrder("select * from items where id=4 order by id"), values, {"ID"}));
  EXPECT_EQ(1u, edit.HasTag("DATI"));
  EXPECT_EQ(1u, IsValidRecord(edit));
  i32 length = 0;
  u8 type = 0;
  const u8* gid = edit.GetFieldData(2, &length, &type, 0);
  ASSERT_NE(nullptr, gid);
  EXPECT_EQ(32, length);
  EXPECT_EQ(nullptr, edit.GetFieldData(10, &length, &type, 0));  // the id names the table
  EXPECT_EQ((std::vector<std::string>{"id=4 "}), Texts(&edit, 15));
  EXPECT_EQ((std::vector<std::string>{"id"}), Texts(&edit, 18));
  u8 action = 0;
  ASSERT_EQ(1, edit.GetByte(11, &action));
  EXPECT_EQ('E', action);
  // Setting price after both snapshots puts the list at new price, snapshot price, snapshot id.
  // Field 17 names the snapshots in that order and field 70 only the new value.
  EXPECT_EQ((std::vector<std::string>{"price", "id"}), Texts(&edit, 17));  // list order: front first
  EXPECT_EQ((std::vector<std::string>{"price"}), Texts(&edit, 70));
  i32 v = 0;
  ASSERT_EQ(1, edit.GetLong(73, &v, 2));  // snapshot 3, snapshot 4, then the new 9
  EXPECT_EQ(9, v);
}

TEST(ChangeRecord, InsertNeedsNoKeysAndDeleteNeedsEveryKey) {
  RecordsetValueList inserted;
  const FieldValue one = LongValue(1);
  inserted.SetValue("id", &one);
  QornLibClient insert;
  // With no table id the name travels in field 10, the reverse of the edit above. The empty key
  // list is no obstacle to an insert.
  ASSERT_TRUE(BuildChangeRecord(&insert, ChangeMode::kInsert, {nullptr, "items"},
                                SplitWhereOrder("select * from items where id=4"), inserted, {}));
  EXPECT_EQ((std::vector<std::string>{"items"}), Texts(&insert, 10));
  EXPECT_TRUE(Texts(&insert, 15).empty());  // an insert names no rows
  u8 action = 0;
  insert.GetByte(11, &action);
  EXPECT_EQ('I', action);

  RecordsetValueList snap;
  // Only "a" has a snapshot, so a delete keyed on "a" and "b" has no old value for "b" and is
  // refused.
  snap.AddSnapshot("a", LongValue(1));
  struct Case { const char* what; ChangeMode mode; std::vector<std::string> keys; bool built; };
  const Case cases[] = {
      {"delete with its key", ChangeMode::kDelete, {"a"}, true},
      {"delete missing a key", ChangeMode::kDelete, {"a", "b"}, false},
      {"keyless delete", ChangeMode::kDelete, {}, false},
      {"keyless edit", ChangeMode::kEdit, {}, false},
      {"no change", ChangeMode::kNone, {"a"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    QornLibClient c;
    // The default WhereOrder is empty but clear, so the outcome depends on the mode and the keys
    // alone.
    EXPECT_EQ(k.built, BuildChangeRecord(&c, k.mode, {nullptr, "items"}, {}, snap, k.keys));
    // A refused change also leaves no DATI record behind in the client.
    EXPECT_EQ(k.built ? 1u : 0u, c.HasTag("DATI"));
  }
}

}  // namespace
}  // namespace lw::data
