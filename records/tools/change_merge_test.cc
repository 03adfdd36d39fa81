/*
 * Checks MergeChangeRecord by comparing transmit bytes, so the order of fields counts as much as
 * their values. Small helpers write embedded records, numbered sub-records and merge instructions
 * into a client. Each table row supplies three builders, for the image, the change and the
 * expected result, and one loop runs them on fresh clients. The builders only append, so a record
 * has to be started before they run. Separate tests cover changes that must do nothing, an image
 * with no record, and very deep nesting.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"
#include "records/tools/change_merge.h"
#include "records/tools/record_checks.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;
using rectest::Hex;
using Build = std::function<void(QornLibClient*)>;

// A numbered sub-record: the fields fill writes, embedded as a '!' field with the number.
void AddNumbered(QornLibClient* c, u32 id, const Build& fill) {
  QornLibClient sub;
  sub.StartRecord("WORK");
  fill(&sub);
  c->EmbedRecordWithId(id, &sub);
}

// Embeds a record without a number; the table's rows about '+' records are built with it. fill
// runs before this returns, so callers may pass lambdas that capture locals by reference.
void AddEmbedded(QornLibClient* c, const char* tag, const Build& fill) {
  QornLibClient sub;
  sub.StartRecord(tag);
  fill(&sub);
  c->EmbedRecord(&sub);
}

// Writes the instruction text as field 10 of a DATE record. The table uses "R" to append the
// change's body and "E7" to match elements by their field 7.
void AddDate(QornLibClient* c, const char* instructions) {
  AddEmbedded(c, "DATE", [&](QornLibClient* d) { d->AddCString(10, instructions); });
}

// A typed-value field 'j' holding the 32-bit value v, and a decimal field.
void AddOddTypes(QornLibClient* c, u8 id) {
  const std::vector<u8> j = {'j', 8, 0, id, 4, 0, 7, 0, 0, 0};
  c->AppendRaw(j.data(), static_cast<i32>(j.size()));
  // One call takes two consecutive field numbers: 120 also uses 121, which keeps it apart from a
  // call with 150.
  c->AddDecimalText(static_cast<u32>(id) + 1, "-12.345");
}

TEST(ChangeMerge, Table) {
  struct Case {
    const char* name;
    u32 flags;
    Build image;
    Build change;
    Build expected;
  } cases[] = {
      {"change fields first, then the image's rest", 0,
       [](QornLibClient* c) { c->AddLong(100, 1); c->AddLong(101, 2); },
       [](QornLibClient* c) { c->AddLong(101, 5); },
       [](QornLibClient* c) { c->AddLong(101, 5); c->AddLong(100, 1); }},
      {"fields below 100 stay with flags 0", 0,
       [](QornLibClient* c) { c->AddLong(50, 1); },
       [](QornLibClient* c) { c->AddLong(50, 2); },
       [](QornLibClient* c) { c->AddLong(50, 1); }},
      {"fields below 100 take part with flags 1", 1,
       [](QornLibClient* c) { c->AddLong(50, 1); },
       [](QornLibClient* c) { c->AddLong(50, 2); },
       [](QornLibClient* c) { c->AddLong(50, 2); }},
      {"change kind replaces the image's", 0,
       [](QornLibClient* c) { c->AddByte(11, 3); c->AddLong(100, 1); },
       [](QornLibClient* c) { c->AddByte(11, 7); },
       [](QornLibClient* c) { c->AddByte(11, 7); c->AddLong(100, 1); }},
      {"change '+' dropped with flags 2", 2,
       [](QornLibClient* c) { AddEmbedded(c, "IMGR", [](QornLibClient* e) { e->AddLong(1, 1); }); },
       [](QornLibClient* c) { AddEmbedded(c, "CHGR", [](QornLibClient* e) { e->AddLong(2, 2); }); c->AddLong(100, 1); },
       [](QornLibClient* c) { c->AddLong(100, 1); AddEmbedded(c, "IMGR", [](QornLibClient* e) { e->AddLong(1, 1); }); }},
      {"change '+' kept with flags 1", 1,
       [](QornLibClient* c) { AddEmbedded(c, "IMGR", [](QornLibClient* e) { e->AddLong(1, 1); }); },
       [](QornLibClient* c) { AddEmbedded(c, "CHGR", [](QornLibClient* e) { e->AddLong(2, 2); }); },
       [](QornLibClient* c) {
         // Both embedded records survive, the change's in front of the image's.
         AddEmbedded(c, "CHGR", [](QornLibClient* e) { e->AddLong(2, 2); });
         AddEmbedded(c, "IMGR", [](QornLibClient* e) { e->AddLong(1, 1); });
       }},
      {"sub-record 300 with R appends the change body", 0,
       [](QornLibClient* c) { AddNumbered(c, 300, [](QornLibClient* s) { s->AddLong(1, 1); }); c->AddLong(100, 1); },
       [](QornLibClient* c) { AddNumbered(c, 300, [](QornLibClient* s) { AddDate(s, "R"); s->AddLong(1, 9); }); },
       [](QornLibClient* c) {
         // The whole change body, its DATE record included, lands behind the image's body, so
         // field 1 occurs twice: first 1, then 9. The sub-record keeps its place before field 100.
         AddNumbered(c, 300, [](QornLibClient* s) { s->AddLong(1, 1); AddDate(s, "R"); s->AddLong(1, 9); });
         c->AddLong(100, 1);
       }},
      {"sub-record 300 the image lacks comes whole at the end", 0,
       [](QornLibClient* c) { c->AddLong(100, 1); },
       [](QornLibClient* c) { AddNumbered(c, 300, [](QornLibClient* s) { AddDate(s, "R"); s->AddLong(1, 9); }); },
       [](QornLibClient* c) {
         // Unlike the change's plain fields, which go first, a sub-record new to the image follows
         // the image's own fields.
         c->AddLong(100, 1);
         AddNumbered(c, 300, [](QornLibClient* s) { AddDate(s, "R"); s->AddLong(1, 9); });
       }},
      {"E7 merges the element with the same key", 0,
       [](QornLibClient* c) {
         AddNumbered(c, 300, [](QornLibClient* s) {
           // The keys run 2, 1, 2: the repeated key shows that one change element reaches more
           // than the first match.
           AddEmbedded(s, "ELEM", [](QornLibClient* e) { e->AddLong(7, 2); e->AddLong(200, 1); });
           AddEmbedded(s, "ELEM", [](QornLibClient* e) { e->AddLong(7, 1); e->AddLong(200, 1); });
           AddEmbedded(s, "ELEM", [](QornLibClient* e) { e->AddLong(7, 2); e->AddLong(200, 3); });
         });
       },
       [](QornLibClient* c) {
         AddNumbered(c, 300, [](QornLibClient* s) {
           AddDate(s, "E7");
           AddEmbedded(s, "ELEM", [](QornLibClient* e) { e->AddLong(7, 2); e->AddLong(200, 9); });
         });
       },
       // Every element with key 2 is merged once and moves to the end; the others stay.
       [](QornLibClient* c) {
         AddNumbered(c, 300, [](QornLibClient* s) {
           AddEmbedded(s, "ELEM", [](QornLibClient* e) { e->AddLong(7, 1); e->AddLong(200, 1); });
           // With flags 0 the key, field 7, lies below 100 and stays the image's, while the
           // change's 200 goes first. That gives 200 = 9, then 7 = 2. The image's old values 1 and
           // 3 are both replaced, so the two merged elements come out identical.
           AddEmbedded(s, "ELEM", [](QornLibClient* e) { e->AddLong(200, 9); e->AddLong(7, 2); });
           AddEmbedded(s, "ELEM", [](QornLibClient* e) { e->AddLong(200, 9); e->AddLong(7, 2); });
         });
       }},
      {"decimal and typed-value fields survive", 1,
       [](QornLibClient* c) { AddOddTypes(c, 120); c->AddLong(100, 1); },
       [](QornLibClient* c) { AddOddTypes(c, 150); c->AddLong(100, 2); },
       [](QornLibClient* c) { AddOddTypes(c, 150); c->AddLong(100, 2); AddOddTypes(c, 120); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Fresh clients for each row keep one row's fields out of the next.
    QornLibClient image, change, expected;
    image.StartRecord("IMAG");
    k.image(&image);
    change.StartRecord("CHNG");
    k.change(&change);
    // The expected record is started with the image's tag, not CHNG: a merge into an existing
    // record keeps its header tag.
    expected.StartRecord("IMAG");
    k.expected(&expected);
    MergeChangeRecord(image, &change, k.flags);
    EXPECT_EQ(Hex(rectest::TxBytes(expected)), Hex(rectest::TxBytes(image)));
    EXPECT_EQ(1u, IsValidRecord(image));
  }
}

TEST(ChangeMerge, EmptyChangeLeavesTheImage) {
  QornLibClient image;
  image.StartRecord("IMAG");
  image.AddLong(100, 1);
  AddOddTypes(&image, 120);
  // One snapshot serves all three merges. They run on the same image in turn, so each must leave
  // it byte for byte as it was.
  const auto before = rectest::TxBytes(image);
  MergeChangeRecord(image, nullptr, 0);
  EXPECT_EQ(before, rectest::TxBytes(image));
  // A change that has been started but holds no fields counts as empty, just like a null one.
  QornLibClient header;
  header.StartRecord("CHNG");
  MergeChangeRecord(image, &header, 1);
  EXPECT_EQ(before, rectest::TxBytes(image));
  // The image passed as its own change must come out unchanged, with no field doubled.
  MergeChangeRecord(image, &image, 1);
  EXPECT_EQ(before, rectest::TxBytes(image));
}

// The image is never started here, so the result gets the tag DATS instead of the change's CHNG.
TEST(ChangeMerge, EmptyImageTakesTheChangeAsDats) {
  QornLibClient image, change;
  change.StartRecord("CHNG");
  change.AddLong(100, 4);
  MergeChangeRecord(image, &change, 0);
  // The length word 0E is 14 and counts the whole record: 4 bytes of tag, 4 of length, then a type
  // byte, the field number 64 (100) and the four-byte value 4, low byte first.
  EXPECT_EQ(Hex(Bytes("'DATS' 0E 00 00 00 45 64 04 00 00 00")), Hex(rectest::TxBytes(image)));
}

TEST(ChangeMerge, DeeplyNestedElementsEndAtTheDepthLimit) {
  // Each level's change element carries the next level's instructions: the recursion stops at the
  // nesting limit instead of exhausting the stack.
  Build level = [](QornLibClient*) {};
  for (int i = 0; i < 100; ++i) {
    Build inner = level;
    // The nest is built from the inside out, starting with a builder that adds nothing. inner is
    // captured by value because it ends with each loop pass, while the builder runs only after the
    // loops.
    level = [inner](QornLibClient* s) {
      AddDate(s, "E7");
      AddEmbedded(s, "ELEM", [&](QornLibClient* e) { e->AddLong(7, 1); AddNumbered(e, 300, inner); });
    };
  }
  // Mirrors the change's nesting without the DATE instructions. Field 7 is 1 at every level on
  // both sides, so each level finds a matching element and the merge keeps descending.
  Build imageLevel = [](QornLibClient*) {};
  for (int i = 0; i < 100; ++i) {
    Build inner = imageLevel;
    imageLevel = [inner](QornLibClient* s) {
      AddEmbedded(s, "ELEM", [&](QornLibClient* e) { e->AddLong(7, 1); AddNumbered(e, 300, inner); });
    };
  }
  QornLibClient image, change;
  image.StartRecord("IMAG");
  AddNumbered(&image, 300, imageLevel);
  change.StartRecord("CHNG");
  AddNumbered(&change, 300, level);
  MergeChangeRecord(image, &change, 0);
  // Only consistency is checked, not which levels were merged: the length word behind the
  // four-byte tag must equal the transmit length even when the merge ends at the limit.
  EXPECT_EQ(static_cast<u32>(image.GetTxLength()), rectest::Le32(image.GetTxBuffer() + 4));
}

}  // namespace
