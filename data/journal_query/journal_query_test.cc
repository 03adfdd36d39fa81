/*
 * Runs the predicate queries over small journals written to a temporary folder and compares
 * answers byte for byte with "ARAY" records built by hand. The record test comes first, because
 * the queries rest on its rules for absent and repeated fields. The two ways of answering Query
 * are then forced on the same file by changing the streaming threshold, and must agree in count
 * and bytes. The remaining tests cover raw-record selections and the merge of input records with
 * replayed images.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/journal_query/journal_query_test_support.h"
#include "data/journal_query/qorn_lib_file_dati_query.h"
#include "data/testing/data_test_access.h"

namespace lw::data {
namespace {

using journal_test::TempFolder;
using journal_test::TxBytes;
using journal_test::WriteFileBytes;
using query_test::Aray;
using query_test::kNumberKey;
using query_test::kTextKey;
using query_test::Rec;
using records::QornLibClient;
using Bytes = std::vector<u8>;

// A predicate set owning its conditions.
std::unique_ptr<QornZunHttpPredicate> Set(const std::vector<std::string>& conditions,
                                          QornLibClient* definitions = nullptr) {
  // The set frees its children, so each predicate is allocated here and handed over. With
  // definitions a condition may use a field's name, "qty>=5" becoming a predicate on field 130;
  // without them it has to be written as "f130>=5".
  auto set = std::make_unique<QornZunHttpPredicate>();
  set->SetOwnsChildren();
  for (const std::string& c : conditions) {
    auto* p = new QornZunHttpPredicate;
    if (definitions) {
      p->ParseWithDefinitions(c.c_str(), 0, definitions);
    } else {
      p->Parse(c.c_str(), 0);
    }
    set->AddChild(p);
  }
  return set;
}

// Goes through RecordMatches and so through the first-or-last choice made by predicate count. A
// null set is passed on as it is and matches.
i32 Matches(const Bytes& record, QornZunHttpPredicate* set) {
  QornLibClient c;
  c.AppendRaw(record.data(), static_cast<i32>(record.size()));
  return QornLibFileDATIQuery::RecordMatches(&c, set);
}

// Field 130 occurs twice, as 1 and then 9, so the answer shows which occurrence was used. Up to
// 127 predicates the single walk sees 1 first; with 128 copies of the same condition the walk per
// predicate ends on 9, and the two expected results swap.
TEST(JournalRecordMatches, AbsentFieldsAndFirstVersusLastOccurrence) {
  const Bytes r = Rec('I', "k", 1, {{130, 1}, {130, 9}});
  EXPECT_EQ(Matches(r, Set({"f140=5"}).get()), 0) << "an absent field fails '='";
  EXPECT_EQ(Matches(r, Set({"f140 like x"}).get()), 1) << "an absent field passes 'like'";
  EXPECT_EQ(Matches(r, Set({"f130=1"}).get()), 1) << "below 128 predicates the first field decides";
  EXPECT_EQ(Matches(r, Set({"f130=9"}).get()), 0);
  EXPECT_EQ(Matches(r, Set(std::vector<std::string>(128, "f130=9")).get()), 1) << "from 128 on the last decides";
  EXPECT_EQ(Matches(r, Set(std::vector<std::string>(128, "f130=1")).get()), 0);
  // Two predicates on field 130 with another between them: once "f130=1" passes, "f130>0" moves
  // into its slot and has to be tested against the same field, not the next one.
  EXPECT_EQ(Matches(r, Set({"f130=1", "f102=1", "f130>0"}).get()), 1);
  EXPECT_EQ(Matches(r, Set({}).get()), 1);
  EXPECT_EQ(Matches(r, nullptr), 1);
}

// A journal where images match "qty>=5 and f131>=5" in every way: by the image alone, only after their
// changes (each record alone fails), not after a change, deleted, and deleted then written again.
std::vector<Bytes> GeneratedJournal(i32 keys, u32 seed) {
  // A fixed seed makes the journal the same in every run. Each round visits every key once in a
  // scattered order, as k * 7919 % keys is a permutation for the sizes used: with 300 keys, k = 1,
  // 2, 3 give key-119, key-238 and key-57. Round 0 writes an image for each key; later a pick of 0
  // writes a new image, 1 to 5 a change, 6 a delete and 7 to 9 nothing.
  std::mt19937 rng(seed);
  std::vector<Bytes> records;
  for (i32 round = 0; round < 6; ++round) {
    for (i32 k = 0; k < keys; ++k) {
      const std::string key = "key-" + std::to_string(k * 7919 % keys);
      const i32 pick = static_cast<i32>(rng() % 10);
      if (round == 0 || pick == 0) {
        // An image's own 131 is at most 2, so "f131>=5" can be met only through a later change,
        // whose 131 runs up to 9. The braces fix the order of the two random draws, left to right.
        records.push_back(Rec('I', key, 0, {{130, static_cast<i32>(rng() % 10)}, {131, static_cast<i32>(rng() % 3)}}));
      } else if (pick < 4) {
        records.push_back(Rec('E', key, 0, {{131, static_cast<i32>(rng() % 10)}}));
      } else if (pick < 6) {
        records.push_back(Rec('E', key, 0, {{130, static_cast<i32>(rng() % 10)}}));
      } else if (pick == 6) {
        records.push_back(Rec('D', key, 0, {}));
      }
    }
  }
  return records;
}

// One definition sub-record ties the name "qty" to field number 130; the test checks that link
// before relying on it.
void QtyDefinitions(QornLibClient& defs) {
  defs.StartRecord("DICT");
  defs.OpenSubRecord("DMEF");
  defs.AddLong(10, 130);
  defs.AddCString(11, "qty");
  defs.CloseSubRecord();
}

TEST(JournalQuery, SameImagesOnBothPathsReadingTheJournalAtMostTwice) {
  TempFolder folder;
  const std::string path = folder.File("q.dati");
  const std::vector<Bytes> records = GeneratedJournal(300, 7);
  const Bytes bytes = query_test::Join(records);
  WriteFileBytes(path, bytes);
  QornLibClient defs;
  QtyDefinitions(defs);
  for (const auto& conditions : std::vector<std::vector<std::string>>{{"qty>=5"}, {"qty>=5", "f131>=5"}}) {
    auto set = Set(conditions, &defs);
    ASSERT_EQ(set->GetChild(0)->FieldNumber(), 130);
    for (const u32 flags : {0u, 2u}) {
      QornLibFileDATIQuery inMemory;
      ASSERT_EQ(inMemory.OpenRead(path.c_str()), 1);
      QornLibClient a;
      const i32 na = inMemory.Query(&a, kTextKey, flags, set.get());
      QornLibFileDATIQuery twoPass;
      ASSERT_EQ(twoPass.OpenRead(path.c_str()), 1);
      // A threshold of one byte is below the file's size, so Query has to take the two-pass path.
      testing::SetStreamingThreshold(&twoPass, 1);
      QornLibClient b;
      // Taken after the open, so that only the query's own reading is counted.
      const i64 before = twoPass.BytesRead;
      const i32 nb = twoPass.Query(&b, kTextKey, flags, set.get());
      // Guards against two empty answers agreeing and proving nothing.
      EXPECT_GT(na, 10);
      EXPECT_EQ(na, nb);
      EXPECT_EQ(TxBytes(a), TxBytes(b));
      // One full read collects the offsets, and the seeks of the second pass read each record at
      // most once more.
      EXPECT_LE(twoPass.BytesRead - before, 2 * static_cast<i64>(bytes.size()));
    }
  }
  // An image that matches only after merging is found on both paths.
  const std::string mergedOnly = folder.File("m.dati");
  // The image has 130 = 7 but 131 = 1, and the change has 131 = 9 but no 130, so each fails alone.
  // Merged they give 7 and 9, which pass; a filter applied before the merge would lose this key.
  const std::vector<Bytes> two = {Rec('I', "m", 0, {{130, 7}, {131, 1}}), Rec('E', "m", 0, {{131, 9}})};
  WriteFileBytes(mergedOnly, query_test::Join(two));
  auto set = Set({"f130>=5", "f131>=5"});
  EXPECT_EQ(Matches(two[0], set.get()), 0);
  EXPECT_EQ(Matches(two[1], set.get()), 0);
  for (const i64 threshold : {i64{1}, QornLibFileDATIQuery::kStreamingThreshold}) {
    QornLibFileDATIQuery j;
    ASSERT_EQ(j.OpenRead(mergedOnly.c_str()), 1);
    testing::SetStreamingThreshold(&j, threshold);
    QornLibClient out;
    EXPECT_EQ(j.Query(&out, kTextKey, 0, set.get()), 1);
  }
}

// The journal object stays open while a child process appends 200 records, between its first query
// and the later ones. Their keys are new and 130 = 9 passes "f130>=0", so each one seen would add
// an image to the answer.
TEST(JournalQuery, RecordsAppendedByAnotherProcessDuringTheQueryAreNotSeen) {
  TempFolder folder;
  const std::string path = folder.File("x.dati");
  WriteFileBytes(path, query_test::Join(GeneratedJournal(50, 3)));
  auto set = Set({"f130>=0"});
  QornLibFileDATIQuery j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  QornLibClient before;
  const i32 n = j.Query(&before, kTextKey, 0, set.get());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QornLibFileDATI writer;
    if (writer.OpenAppend(path.c_str(), 5) != 1) _exit(2);
    for (i32 i = 0; i < 200; ++i) {
      const Bytes r = Rec('I', "late-" + std::to_string(i), 0, {{130, 9}});
      writer.AppendBytes(r.data(), static_cast<i32>(r.size()));
    }
    // Closed by hand, because _exit runs no destructors. _exit is used so that the child doesn't
    // carry on into the rest of the test program.
    writer.Close();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child's exit code 2 for a failed open ends the test here; otherwise an append that never
  // happened would look like one that went unseen.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const i64 threshold : {i64{1}, QornLibFileDATIQuery::kStreamingThreshold}) {
    testing::SetStreamingThreshold(&j, threshold);
    QornLibClient after;
    EXPECT_EQ(j.Query(&after, kTextKey, 0, set.get()), n);
    EXPECT_EQ(TxBytes(after), TxBytes(before));
  }
}

// Record d has no field 140 and so belongs to no group, although its 150 = 9 passes the predicate.
// Record b fails the predicate itself but comes out with group 1, since a passed for that group.
TEST(JournalQuery, SelectionsByPredicates) {
  TempFolder folder;
  const std::string path = folder.File("s.dati");
  const std::vector<Bytes> records = {
      Rec('I', "a", 1, {{140, 1}, {150, 5}}), Rec('I', "b", 2, {{140, 1}, {150, 1}}),
      Rec('I', "c", 3, {{140, 2}, {150, 1}}), Rec('I', "d", 4, {{150, 9}})};
  WriteFileBytes(path, query_test::Join(records));
  QornLibFileDATIQuery j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  QornLibClient out;
  EXPECT_EQ(j.SelectRecordsWhere(&out, Set({"f150>=5"}).get()), 2);
  EXPECT_EQ(TxBytes(out), Aray({records[0], records[3]}));
  EXPECT_EQ(j.SelectGroupsWhere(&out, 140, Set({"f150>=5"}).get()), 2) << "group 1 through record a";
  EXPECT_EQ(TxBytes(out), Aray({records[0], records[1]}));
  EXPECT_EQ(j.SelectGroupsWhere(&out, 140, Set({"f150>=50"}).get()), 0);
  EXPECT_EQ(TxBytes(out), Aray({}));
  EXPECT_EQ(j.SelectGroupsWhere(&out, 140, nullptr), 4) << "without predicates: every record";
  // No record has field 999, so every key is taken from the alternative field.
  EXPECT_EQ(j.QueryByTextOrAlt(&out, 999, kTextKey, 0, Set({"f150=1"}).get()), 2);
  EXPECT_EQ(TxBytes(out), Aray({records[1], records[2]}));
}

// Three input records cover the three outcomes: paired and equal, paired and different, and
// without an image. Both images are taken by the first two, so none is added at the end.
TEST(JournalQuery, MergeWithImages) {
  TempFolder folder;
  const std::string path = folder.File("m.dati");
  const Bytes one = Rec('I', "a", 1, {{120, 111}, {150, 5}});
  const Bytes two = Rec('I', "b", 2, {{120, 222}, {150, 6}});
  WriteFileBytes(path, query_test::Join({one, two}));
  QornLibFileDATIQuery j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);

  QornLibClient empty, out;
  EXPECT_EQ(j.MergeWithImages(&empty, kNumberKey, &out), 1);
  EXPECT_EQ(TxBytes(out), Aray({one, two})) << "an empty input gives every image";

  const Bytes same = one;                                      // no difference: unchanged
  const Bytes differs = Rec('E', "b", 2, {{120, 222}, {150, 7}});  // differs: gets field 120
  const Bytes orphan = Rec('I', "z", 9, {{150, 1}});           // no image: unchanged
  QornLibClient input;
  input.StartRecord("ARAY");
  for (const Bytes* r : {&same, &differs, &orphan}) input.EmbedRecordBytes(r->data(), static_cast<i32>(r->size()));
  EXPECT_EQ(j.MergeWithImages(&input, kNumberKey, &out), 1);
  QornLibClient stamped;
  // The expected record repeats the method's own steps: raw copy, field 120 added behind the
  // existing ones, then the length word at offset 4. It therefore holds 120 twice, its own and the
  // image's.
  stamped.AppendRaw(differs.data(), static_cast<i32>(differs.size()));
  stamped.AddLong(120, 222);
  stamped.PatchTxWord(4, static_cast<u32>(stamped.GetTxLength()));
  EXPECT_EQ(TxBytes(out), Aray({same, TxBytes(stamped), orphan}));
}

}  // namespace
}  // namespace lw::data
