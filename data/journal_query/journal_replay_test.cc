/*
 * Checks how journals of images, changes and deletes are replayed into current images, for all
 * keys at once and for one key. Each test writes its records to a temporary file, opens it and
 * compares the answer's bytes with records merged directly by MergeChangeRecord or written out by
 * hand. A table sets the three whole-file replays side by side, because they treat deleted keys
 * differently. Further tests cover key comparison, the image cache, selections, journals that were
 * not opened, and the index probe.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "data/journal_query/journal_query_test_support.h"
#include "data/journal_query/qorn_lib_file_dati_query.h"
#include "records/tools/change_merge.h"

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

// The image the change-record merge makes of image and changes (the merge itself is tested with it).
Bytes Merged(const Bytes& image, std::initializer_list<Bytes> changes, u32 flags = 0) {
  // Changes are applied in the order given, as a replay meets them in the file. Each is copied
  // first, since the merge takes a client object and not bytes.
  QornLibClient c;
  c.AppendRaw(image.data(), static_cast<i32>(image.size()));
  for (const Bytes& change : changes) {
    QornLibClient ch;
    ch.AppendRaw(change.data(), static_cast<i32>(change.size()));
    MergeChangeRecord(c, &ch, flags);
  }
  return TxBytes(c);
}

// The folder is declared before the journal, so it is destroyed after it and the file's directory
// outlives the open file. The open is checked with EXPECT because gtest's ASSERT macros can't be
// used in a constructor.
struct Opened {
  TempFolder folder;
  QornLibFileDATIQuery journal;
  explicit Opened(const std::vector<Bytes>& records) {
    const std::string path = folder.File("j.dati");
    WriteFileBytes(path, query_test::Join(records));
    EXPECT_EQ(journal.OpenRead(path.c_str()), 1);
  }
};

// All four records carry text key "k" and number key 7, so replays by text and by number select
// the same ones. kE1 brings a new value for field 131, and kE2 a field that the image lacks.
const Bytes kI = Rec('I', "k", 7, {{130, 1}, {131, 2}});
const Bytes kE1 = Rec('E', "k", 7, {{131, 3}});
const Bytes kE2 = Rec('E', "k", 7, {{132, 4}});
const Bytes kD = Rec('D', "k", 7, {});

// Each case lists the images expected from three replays, and their number is also the expected
// return value. After I, D, E the replays by text and by number give the change as a new image,
// while the one with an alternative field keeps the key deleted. With flag value 2 only the replay
// by text still returns kI.
TEST(JournalReplay, ReplayTable) {
  const Bytes merged = Merged(kI, {kE1, kE2});
  struct Case {
    const char* name;
    std::vector<Bytes> records;
    u32 flags;
    std::vector<Bytes> byText, byTextOrAlt, byNumber;
  } cases[] = {
      {"I,E,E merges both changes", {kI, kE1, kE2}, 0, {merged}, {merged}, {merged}},
      {"I,D leaves nothing", {kI, kD}, 0, {}, {}, {}},
      {"I,D,E: the change is the new image except where deleted stays deleted", {kI, kD, kE1}, 0, {kE1}, {}, {kE1}},
      {"a change before any image becomes the image", {kE1}, 0, {kE1}, {kE1}, {kE1}},
      {"flag bit 1 keeps a deleted key's image", {kI, kD}, 2, {kI}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o(c.records);
    QornLibClient out;
    EXPECT_EQ(o.journal.ReplayAllByText(&out, kTextKey, c.flags), static_cast<i32>(c.byText.size()));
    EXPECT_EQ(TxBytes(out), Aray(c.byText));
    QornLibClient alt;
    alt.StartRecord("ARAY");
    // Field 999 is in no record, so the keys come from the text field given as the alternative.
    EXPECT_EQ(o.journal.ReplayAllByTextOrAlt(&alt, 999, kTextKey, c.flags), static_cast<i32>(c.byTextOrAlt.size()));
    EXPECT_EQ(TxBytes(alt), Aray(c.byTextOrAlt));
    QornLibClient num;
    num.AddLong(5, 5);  // cleared first
    EXPECT_EQ(o.journal.ReplayAllByNumber(&num, kNumberKey), static_cast<i32>(c.byNumber.size()));
    EXPECT_EQ(TxBytes(num), Aray(c.byNumber));
  }
}

TEST(JournalReplay, OneKeyReplays) {
  Opened o({kI, kE1, Rec('I', "other", 8, {{130, 9}}), kE2});
  QornLibClient out;
  // The return value counts the journal records used for the key, not images: kI, kE1 and kE2 make
  // 3, and the record of number 8 between them is passed over.
  EXPECT_EQ(o.journal.ReplayKey(&out, kNumberKey, 7), 3);
  EXPECT_EQ(TxBytes(out), Merged(kI, {kE1, kE2}));
  QornLibClient byText;
  EXPECT_EQ(o.journal.ReplayKeyByText(&byText, kTextKey, "k"), 3);
  EXPECT_EQ(TxBytes(byText), TxBytes(out));
  QornLibClient either;
  // No record has the text "nothing", so the one hit comes from number 8.
  EXPECT_EQ(o.journal.ReplayKeyByTextOrNumber(&either, kTextKey, "nothing", kNumberKey, 8), 1);
  EXPECT_EQ(TxBytes(either), Rec('I', "other", 8, {{130, 9}}));

  // I, D, E: ReplayKey's change lands on an empty image and makes a "DATS" record of its fields.
  Opened ide({kI, kD, kE1});
  QornLibClient dats;
  // The delete is counted too, giving 3, although it empties the image that the change then lands
  // on.
  EXPECT_EQ(ide.journal.ReplayKey(&dats, kNumberKey, 7), 3);
  // Fatal on failure, because the next line reads four bytes straight from the buffer.
  ASSERT_GE(dats.GetTxLength(), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dats.GetTxBuffer()), 4), "DATS");
  i32 v = 0;
  EXPECT_TRUE(dats.GetLong(131, &v, 0));
  EXPECT_EQ(v, 3);
  // Field 130 was only in the image before the delete, so finding it would mean that old data had
  // survived.
  EXPECT_FALSE(dats.HasField(130));
}

// A deleted key and one never written look alike to the caller: 0 is returned and the output stays
// empty, without even a record header. ReplayKey differs, as it counts the delete.
TEST(JournalReplay, ReplayKeyByTextOfDeletedAndNeverWrittenKeys) {
  Opened o({kI, kE1, kD});
  QornLibClient out;
  EXPECT_EQ(o.journal.ReplayKeyByText(&out, kTextKey, "k"), 0);
  EXPECT_EQ(out.GetTxLength(), 0);
  EXPECT_EQ(o.journal.ReplayKeyByText(&out, kTextKey, "never"), 0);
  EXPECT_EQ(out.GetTxLength(), 0);
}

// Keys of 43, 44 and 100 characters, two of them differing only in the last, show that no key is
// cut before it is compared. Seven records give six images because "A1" occurs twice.
TEST(JournalReplay, TextKeysAreExactAndFullLength) {
  const std::string k43(43, 'x'), k44(44, 'x'), k100(100, 'x');
  std::string k100b = k100;
  k100b[99] = 'y';  // shares 99 characters with k100
  const std::vector<Bytes> records = {
      Rec('I', "A12", 0, {{130, 12}}), Rec('I', k43, 0, {{130, 43}}),   Rec('I', "A1", 0, {{130, 1}}),
      Rec('I', k44, 0, {{130, 44}}),   Rec('I', k100, 0, {{130, 100}}), Rec('I', k100b, 0, {{130, 101}}),
      Rec('E', "A1", 0, {{131, 5}}),
  };
  Opened o(records);
  QornLibClient out;
  EXPECT_EQ(o.journal.ReplayAllByText(&out, kTextKey, 0), 6);
  // Keys come out in the order they first appear; "A1"'s change never reaches "A12".
  EXPECT_EQ(TxBytes(out), Aray({records[0], records[1], Merged(records[2], {records[6]}), records[3],
                                records[4], records[5]}));
  QornLibClient one;
  EXPECT_EQ(o.journal.ReplayKeyByText(&one, kTextKey, k100b.c_str()), 1);
  EXPECT_EQ(TxBytes(one), records[5]);
  // "A" begins both "A1" and "A12" but equals neither.
  EXPECT_EQ(o.journal.ReplayKeyByText(&one, kTextKey, "A"), 0);
}

TEST(JournalReplay, CacheFollowsKeyFieldAndWrites) {
  TempFolder folder;
  const std::string path = folder.File("c.dati");
  WriteFileBytes(path, query_test::Join({Rec('I', "a", 1, {}), Rec('I', "b", 1, {}), Rec('I', "c", 2, {{103, 9}})}));
  QornLibFileDATIQuery j;
  ASSERT_EQ(j.OpenUpdate(path.c_str(), 1), 1);
  // Records a and b share number 1, so three records make two images.
  EXPECT_EQ(j.CachedImageCount(kNumberKey), 2);
  EXPECT_EQ(j.CachedImageCount(103), 1) << "another key field replays again";
  QornLibClient more;
  // Both temporaries live until the end of the full expression, so the pointer holds during the
  // call.
  more.AppendRaw(Rec('I', "d", 3, {{103, 4}}).data(), static_cast<i32>(Rec('I', "d", 3, {{103, 4}}).size()));
  // Moves to the end of the file first, so that the append doesn't land on existing records.
  j.Seek(j.FileSizeOnDisk());
  EXPECT_GT(j.Append(&more), 0);
  // Fields 103 = 9 and 103 = 4 are now two keys. A cache kept over the append would still answer
  // 1.
  EXPECT_EQ(j.CachedImageCount(103), 2) << "an append through the object drops the cache";
  QornLibClient image;
  EXPECT_EQ(j.GetCachedImage(-1, &image, 103), 1);
  EXPECT_EQ(TxBytes(image), Rec('I', "c", 2, {{103, 9}}));
  // Two images are cached, so index 2 is out of range and gives 0.
  EXPECT_EQ(j.GetCachedImage(2, &image, 103), 0);
}

TEST(JournalReplay, SelectionsByValueAndNumber) {
  Opened o({kI, kE1, Rec('I', "z", 9, {{131, 3}})});
  QornLibClient out;
  // Raw records are compared here, so kE1 itself comes out and not the merged image of "k"; kI has
  // 131 = 2 and is left out.
  EXPECT_EQ(o.journal.SelectByNumber(&out, 131, 3), 2);
  EXPECT_EQ(TxBytes(out), Aray({kE1, Rec('I', "z", 9, {{131, 3}})}));
  foundation::FieldValue three;
  three.SetLong(3);
  QornLibClient images;
  // SelectImagesWhere only adds to its output, so the caller has to start the "ARAY".
  images.StartRecord("ARAY");
  EXPECT_EQ(o.journal.SelectImagesWhere(131, three, kTextKey, &images), 2);
  // SelectWhere reads on from the current position; without the rewind it would depend on where
  // the calls before it stopped.
  o.journal.Rewind();
  QornLibClient raw;
  EXPECT_EQ(o.journal.SelectWhere(131, three, &raw), 2);
}

// Field 5 tells the two replays apart: the all-fields one must equal a merge with flag 1, the
// plain one a merge with flag 0. The second half uses a journal object that was not opened, and
// each whole-file call must still replace the output with an empty "ARAY".
TEST(JournalReplay, AllFieldsReplayMergesLowFieldsAndClosedJournalsGiveEmptyAnswers) {
  const Bytes change = Rec('E', "k", 7, {{5, 9}});
  Opened o({kI, change});
  QornLibClient all, plain;
  EXPECT_EQ(o.journal.ReplayKeyByTextAllFields(&all, kTextKey, "k"), 2);
  EXPECT_EQ(TxBytes(all), Merged(kI, {change}, 1));
  EXPECT_EQ(o.journal.ReplayKeyByText(&plain, kTextKey, "k"), 2);
  EXPECT_EQ(TxBytes(plain), Merged(kI, {change}, 0));

  QornLibFileDATIQuery closed;
  QornLibClient out;
  EXPECT_EQ(closed.ReplayAllByText(&out, kTextKey, 0), 0);
  EXPECT_EQ(TxBytes(out), Aray({}));
  EXPECT_EQ(closed.ReplayAllByNumber(&out, kNumberKey), 0);
  EXPECT_EQ(TxBytes(out), Aray({}));
  QornZunHttpPredicate set;
  EXPECT_EQ(closed.Query(&out, kTextKey, 0, &set), 0);
  EXPECT_EQ(TxBytes(out), Aray({}));
  EXPECT_EQ(closed.CachedImageCount(kNumberKey), 0);
}

// The probes hold a pointer to j and are declared after it, so they are destroyed first. The three
// bytes written as an index file are only there to make it exist.
TEST(JournalIndexProbe, LookupIsMinusOneWithAndWithoutIndexFile) {
  TempFolder folder;
  const std::string path = folder.File("j.dati");
  WriteFileBytes(path, kI);
  QornLibFileDATIQuery j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  JournalIndex without(&j, 102);
  EXPECT_FALSE(without.Load());
  EXPECT_EQ(without.Lookup(), -1);
  EXPECT_EQ(JournalIndex::IndexFileName(path, 102), folder.File("j.ndxdati.102"));
  WriteFileBytes(folder.File("j.ndxdati.102"), {1, 2, 3});
  JournalIndex with(&j, 102);
  EXPECT_TRUE(with.Load());
  EXPECT_EQ(with.Lookup(), -1);
  JournalIndex none(nullptr, 102);
  EXPECT_EQ(none.Lookup(), -1);
  // A probe attached as the file's current index is detached when it goes; another one is left alone.
  {
    // The inner scope ends the probe's life before the check, so its destructor must already have
    // reset CurrentIndex.
    JournalIndex attached(&j, 102);
    j.CurrentIndex = &attached;
  }
  EXPECT_EQ(j.CurrentIndex, nullptr);
  j.CurrentIndex = &with;
  { JournalIndex other(&j, 103); }
  EXPECT_EQ(j.CurrentIndex, &with);
}

}  // namespace
}  // namespace lw::data
