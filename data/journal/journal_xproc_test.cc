// Journals shared by real processes: a reader beside a writer, a writer holding the lock, and writers
// killed with SIGKILL (between records and in the middle of one).
#include <gtest/gtest.h>

#include <map>

#include "data/journal/journal_test_support.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "foundation/encoding/little_endian.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/helper_process.h"
#include "platform/testing/poll_until.h"

namespace lw::data {
namespace {

using journal_test::TempFolder;
using plat::test_support::HelperProcess;

// Without LW_BUILD_DIR the helper program is looked for under the working directory, so the tests
// must then be started from the build folder.
std::string FixturePath() {
  const char* build = std::getenv("LW_BUILD_DIR");
  return std::string(build ? build : ".") + "/tools/data_fixture/lw-data-fixture";
}

constexpr u32 kLineMs = 20000;

// The sequence number of a test record (field 100), or -1 when it has none.
i32 SequenceOf(const std::vector<u8>& record) {
  records::QornLibClient c;
  // AttachTxBuffer takes a pointer to non-const bytes, hence the cast; the record is only read
  // here.
  c.AttachTxBuffer(const_cast<u8*>(record.data()), static_cast<i32>(record.size()), 1);
  i32 seq = -1;
  // MakeRecord writes field 100 from 40 bytes up, and SizeForSequence never gives less, so every
  // SequenceRecord has a number.
  return c.GetLong(100, &seq, 0) ? seq : -1;
}

TEST(JournalProcesses, AReaderBesideAWriterSeesContiguousRecords) {
  TempFolder dir;
  const std::string path = dir.File("shared.dat");
  HelperProcess writer;
  ASSERT_TRUE(writer.Start(FixturePath(), {"journal-append", path, "5", "0", "300"}).ok());
  std::string line;
  ASSERT_TRUE(writer.ReadLine(&line, kLineMs));
  // The writer creates the journal, so its report is awaited before the first OpenRead, which must
  // find the file.
  ASSERT_EQ(line, "open 1");
  size_t seen = 0;
  bool writerDone = false;
  for (int pass = 0; pass < 100000; ++pass) {
    // Once the writer is done, one more pass reads everything it wrote.
    const bool last = writerDone;
    // A new reader for each pass starts at the first byte with its counters at zero, so Resyncs
    // below speaks of this pass alone.
    QornLibFileDATI j;
    ASSERT_EQ(j.OpenRead(path.c_str()), 1);
    const journal_test::Delivered d = journal_test::ReadAllRecords(&j, 0);
    // The file is only appended to, so a later pass may find more records but never fewer.
    ASSERT_GE(d.records.size(), seen) << "pass " << pass;
    for (size_t i = 0; i < d.records.size(); ++i) {
      // The writer numbers its records from 0, so a record's place is also its sequence number; a
      // gap or a swap shows as a mismatch.
      ASSERT_EQ(d.records[i], journal_test::SequenceRecord(static_cast<i32>(i))) << "pass " << pass << " record " << i;
    }
    EXPECT_EQ(j.Resyncs, 0);
    seen = d.records.size();
    if (last) break;
    int status = 0;
    // A wait of 0 only polls. The flag is copied to last before the next open, so the final pass
    // starts after the writer has ended.
    writerDone = writer.WaitExit(&status, 0);
  }
  // The last pass saw every record the writer reported (it stops early after 10 s on a slow disk).
  size_t reported = 0;
  while (writer.ReadLine(&line, kLineMs) && line != "done") {
    if (line.rfind("appended ", 0) == 0) ++reported;
  }
  // The loop also ends when no line comes in time; only "done" shows that all the reports were
  // counted.
  EXPECT_EQ(line, "done");
  EXPECT_EQ(seen, reported);
  // Keeps the equality above from passing with 0 on both sides.
  EXPECT_GT(reported, 0u);
}


TEST(JournalProcesses, AWriterThatHoldsTheFileKeepsOthersOutUntilItEnds) {
  TempFolder dir;
  const std::string path = dir.File("held.dat");
  HelperProcess holder;
  ASSERT_TRUE(holder.Start(FixturePath(), {"journal-append", path, "5", "0", "1", "hold"}).ok());
  std::string line;
  ASSERT_TRUE(holder.ReadLineStartingWith("holding", &line, kLineMs));

  plat::test_support::FakeClock clock;
  // Each retry pause becomes 1 ms of real time, while the fake clock counts it.
  clock.OnSleep([](u32) { plat::test_support::StandInForProductSleep(std::chrono::milliseconds(1)); });
  QornLibFileDATI j;
  EXPECT_EQ(j.OpenAppend(path.c_str(), 1), 0);
  // Ten pauses of 100 ms make up the time-out of one second.
  EXPECT_EQ(clock.SleepCount(), 10u);
  EXPECT_EQ(j.OpenUpdate(path.c_str(), 0), 0);

  holder.Kill();  // the lock goes with the process
  // Counted afresh, so that 0 sleeps below proves the first try got the lock.
  clock.ClearSleeps();
  EXPECT_EQ(j.OpenAppend(path.c_str(), 5), 1);
  EXPECT_EQ(clock.SleepCount(), 0u);
}

TEST(JournalProcesses, KilledWritersLoseNoReportedRecordAndLeaveNoTornOne) {
  TempFolder dir;
  const std::string path = dir.File("killed.dat");
  std::vector<i32> reported;
  // Writers killed between (or during) ordinary appends.
  for (int round = 0; round < 4; ++round) {
    HelperProcess writer;
    // Each round has its own 100000 numbers: the last one starts at 300000 and ends by 399999,
    // clear of 777777 and 900000 used below.
    const i32 first = round * 100000;
    ASSERT_TRUE(writer.Start(FixturePath(), {"journal-append", path, "5", std::to_string(first), "100000"}).ok());
    std::string line;
    ASSERT_TRUE(writer.ReadLine(&line, kLineMs));
    ASSERT_EQ(line, "open 1");
    // The rounds stop after 5, 8, 11 and 14 reports. n is tested before the read, so no line is
    // taken and dropped once the count is reached.
    for (int n = 0; n < 5 + round * 3 && writer.ReadLine(&line, kLineMs);) {
      if (line.rfind("appended ", 0) == 0) {
        reported.push_back(std::stoi(line.substr(9)));
        ++n;
      }
    }
    writer.Kill();
  }
  // One killed in the middle of a large record.
  {
    HelperProcess torn;
    ASSERT_TRUE(torn.Start(FixturePath(), {"journal-torn", path, "777777", "300000"}).ok());
    std::string line;
    ASSERT_TRUE(torn.ReadLineStartingWith("paused", &line, kLineMs));
    torn.Kill();
  }
  // Then an ordinary writer.
  {
    HelperProcess writer;
    ASSERT_TRUE(writer.Start(FixturePath(), {"journal-append", path, "5", "900000", "20"}).ok());
    std::string line;
    while (writer.ReadLine(&line, kLineMs) && line != "done") {
      if (line.rfind("appended ", 0) == 0) reported.push_back(std::stoi(line.substr(9)));
    }
    int status = 0;
    ASSERT_TRUE(writer.WaitExit(&status, kLineMs));
  }

  QornLibFileDATI j;
  ASSERT_EQ(j.OpenRead(path.c_str()), 1);
  const journal_test::Delivered d = journal_test::ReadAllRecords(&j, 0);
  // No resync means the torn record was cut off before the last writer's records went in, not
  // merely stepped over by this reader.
  EXPECT_EQ(j.Resyncs, 0);
  EXPECT_EQ(j.ResyncFailures, 0);
  std::map<i32, size_t> delivered;
  for (size_t i = 0; i < d.records.size(); ++i) {
    const i32 seq = SequenceOf(d.records[i]);
    ASSERT_NE(seq, 777777) << "the torn record was delivered";
    // A record without field 100 gives -1 and fails here too, since SequenceRecord(-1) does carry
    // that field.
    ASSERT_EQ(d.records[i], journal_test::SequenceRecord(seq)) << "record " << i << " is not a whole written one";
    delivered[seq] = i;
  }
  // Checked in this direction only: a writer may be killed after a record is written but before
  // its report is read, so unreported records are allowed.
  for (i32 seq : reported) EXPECT_EQ(delivered.count(seq), 1u) << "reported record " << seq << " is missing";
}

TEST(JournalProcesses, ReadersSeeADeletedRecordWholeOrMarkedNeverTorn) {
  TempFolder dir;
  const std::string path = dir.File("deleting.dat");
  std::vector<u8> bytes;
  constexpr i32 kRecords = 150;
  for (i32 i = 0; i < kRecords; ++i) {
    const std::vector<u8> r = journal_test::SequenceRecord(i);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  journal_test::WriteFileBytes(path, bytes);
  std::vector<std::string> args = {"journal-delete", path};
  // Marks records 0, 3, 6 up to 147, which is 50 of the 150.
  for (i32 i = 0; i < kRecords; i += 3) args.push_back(std::to_string(i));
  HelperProcess deleter;
  ASSERT_TRUE(deleter.Start(FixturePath(), args).ok());
  std::string line;
  ASSERT_TRUE(deleter.ReadLine(&line, kLineMs));
  ASSERT_EQ(line, "open 1");
  bool done = false;
  for (int pass = 0; pass < 100000; ++pass) {
    const bool last = done;
    QornLibFileDATI j;
    ASSERT_EQ(j.OpenRead(path.c_str()), 1);
    const journal_test::Delivered d = journal_test::ReadAllRecords(&j, 0);
    // Marking overwrites tag bytes in place and skipDeleted is 0, so marked records are delivered
    // too and the count never changes.
    ASSERT_EQ(d.records.size(), static_cast<size_t>(kRecords));
    for (i32 i = 0; i < kRecords; ++i) {
      std::vector<u8> expected = journal_test::SequenceRecord(i);
      if (d.records[i] != expected) {
        // A marked record differs from the written one in its 4 tag bytes alone; a half-written
        // tag such as "JUTI" matches neither form and fails.
        std::copy_n(reinterpret_cast<const u8*>("JUNK"), 4, expected.begin());
        ASSERT_EQ(d.records[i], expected) << "pass " << pass << " record " << i;
        ASSERT_EQ(i % 3, 0) << "record " << i << " was never to be deleted";
        if (last) continue;
      }
      if (last) {
        // On the last pass a marked record has already left through the continue, so one that gets
        // here still has its first tag and must not be a multiple of 3.
        EXPECT_NE(i % 3, 0) << "record " << i << " should be marked by now";
      }
    }
    if (last) break;
    int status = 0;
    done = deleter.WaitExit(&status, 0);
  }
}

}  // namespace
}  // namespace lw::data
