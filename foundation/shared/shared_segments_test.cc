/*
 * Checks shared-memory blocks by exact byte offsets, header words and counts, both inside one
 * process and across forks. The tests of named segments first drop the views the process keeps, so
 * that a pointer from an earlier test cannot answer for the segment under test. They then open a
 * segment, read its header and unlink the names they made, since such a name outlives its process.
 * Forked children report through their exit status, because a failed expectation in a child would
 * be recorded only in the child's copy of the test state.
 */
#include "foundation/shared/shared_segments.h"
#include "foundation/testing/foundation_test_access.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/shared_memory.h"
#include "platform/thread_id.h"

using namespace lw::foundation;

namespace {

// The process id keeps two runs on one machine from meeting in the same shared name. Build the
// name before forking: in a child, the same call would give a different one.
std::string Unique(const char* what) { return std::string(what) + std::to_string(getpid()); }

TEST(SharedSegmentsTest, BitCountAndTime) {
  EXPECT_EQ(0u, BitCount(0));
  EXPECT_EQ(1u, BitCount(0x80000000u));
  EXPECT_EQ(32u, BitCount(0xFFFFFFFFu));
  // The two clock readings happen at different moments, hence the tolerance of 2 seconds. The mask
  // cuts the wider time value to the 32 bits being compared.
  EXPECT_NEAR(static_cast<double>(time(nullptr) & 0xFFFFFFFF), TimeNow32(), 2);
}

TEST(SharedSegmentsTest, NamedBlockIsSeenByAForkedChild) {
  lw::foundation::testing::ForgetSharedSegmentViews();
  const std::string name = Unique("demo");
  EXPECT_EQ(nullptr, RSNamedBlock(name.c_str(), 0));  // nothing there yet, nothing made
  u8* block = RSNamedBlock(name.c_str(), 1);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(3u, LoadU32(block));
  EXPECT_EQ(1u, LoadU32(block + 16));
  const u64 created = LoadU64(block + 8);
  EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(created), 2);
  EXPECT_EQ(block, RSNamedBlock("another", 1));  // one view per process

  pid_t child = fork();
  if (child == 0) {
    // The child inherits the parent's kept view through fork. Without this call the next line
    // could return that pointer and prove nothing about finding the block by name.
    lw::foundation::testing::ForgetSharedSegmentViews();
    u8* seen = RSNamedBlock(name.c_str(), 0);
    // The creation time ties the child's view to the parent's block: a freshly made block could
    // also start with 3. _exit skips the exit handlers inherited from the test program.
    _exit(seen != nullptr && LoadU32(seen) == 3 && LoadU64(seen + 8) == created ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  (void)plat::SharedMemory::Unlink("Global\\RS." + name + ".2200");
}

TEST(SharedSegmentsTest, ProcessDirectoryIsFoundForAFolderOrItsParent) {
  lw::foundation::testing::ForgetSharedSegmentViews();
  const std::string root = "/srv/" + Unique("dir");
  EXPECT_EQ(-1, RSProcessDirectory::Open((root + "/sub").c_str(), 0));
  EXPECT_EQ(nullptr, RSProcessDirectory::Get());
  // A failed lookup with 0 as second argument must leave no shared object behind, so the object's
  // file is looked for directly.
  EXPECT_NE(0, access(("/dev/shm" + plat::ShmObjectName("Global\\RSGD." + root + "/sub")).c_str(), F_OK));
  EXPECT_EQ(-1, RSProcessDirectory::Open(std::string(260, 'p').c_str(), 1));

  // The result is 1 for a directory made by this call; the lookup of an existing one further down
  // gives 0.
  ASSERT_EQ(1, RSProcessDirectory::Open(root.c_str(), 1));
  u8* d = RSProcessDirectory::Get();
  ASSERT_NE(nullptr, d);
  // Words 4 and 5 are compared with themselves, so their values are left open. Words 2 and 3 are
  // the offset of the first entry and the bytes per entry, from which the end follows: 736 + 100 *
  // 663 = 67036.
  const u32 header[11] = {1, 100, 736, 663, LoadU32(d + 16), LoadU32(d + 20), 0, 44, 1, 65535, 3};
  for (int w = 0; w < 11; ++w) EXPECT_EQ(header[w], LoadU32(d + 4 * w)) << "word " << w;
  EXPECT_EQ(d + 736, RSProcessDirectory::FirstEntry());
  EXPECT_EQ(d + 67036, RSProcessDirectory::EndOfEntries());
  // Entries carry their number, counted from 1, in their first word. As 663 is odd, entries fall
  // on unaligned addresses (the second is at 1399), so words are read with LoadU32 and not through
  // a cast pointer.
  for (u32 k = 1; k <= 100; ++k) EXPECT_EQ(k, LoadU32(d + 736 + (k - 1) * 663));

  u32 k = 7;
  EXPECT_EQ(d + 736 + 6 * 663, RSProcessDirectory::EntryByNumber(&k));
  k = 100;
  EXPECT_EQ(d + 736 + 99 * 663, RSProcessDirectory::EntryByNumber(&k));
  k = 101;
  EXPECT_EQ(nullptr, RSProcessDirectory::EntryByNumber(&k));
  EXPECT_EQ(nullptr, RSProcessDirectory::OwnEntry());
  // The process id sits 4 bytes into an entry. Writing ours into entry 5, at 736 + 4 * 663 = 3388,
  // is what makes OwnEntry go from null to that entry.
  StoreU32(d + 736 + 4 * 663 + 4, plat::CurrentProcessId());
  EXPECT_EQ(d + 736 + 4 * 663, RSProcessDirectory::OwnEntry());

  // A subfolder finds its parent's directory.
  lw::foundation::testing::ForgetSharedSegmentViews();
  EXPECT_EQ(0, RSProcessDirectory::Open((root + "/sub/deeper").c_str(), 0));
  EXPECT_EQ(5u, LoadU32(RSProcessDirectory::Get() + 736 + 4 * 663));
  (void)plat::SharedMemory::Unlink("Global\\RSGD." + root);
}

TEST(SharedSegmentsTest, DataBlocksFillTheSystemTableAndRefuseOverlongNames) {
  // Runs in a child so that the system-wide table is this test's alone (nobody else holds it, and it
  // is reset when last held by ended processes).
  pid_t child = fork();
  if (child == 0) {
    lw::foundation::testing::ForgetSharedSegmentViews();
    u8* table = RSSystemWideTable();
    // Each failed step exits with its own code, so the status the parent prints names the step: 4,
    // for example, means the count at offset 16 did not rise by exactly one.
    if (table == nullptr || LoadU32(table) != 3 || LoadU32(table + 4 * kSystemWideMarkWord) != kSystemWideMarkValue) _exit(1);
    const u32 opens_before = LoadU32(table + 16);
    u8* first = RSDataBlock("alpha");
    if (first == nullptr || LoadU32(first) != 1 || LoadU32(first + 16) != 1) _exit(2);
    if (RSDataBlock("alpha") != first) _exit(3);
    // Two requests for "alpha" have been made by now, yet the count may rise only once: the
    // repeated request must reuse the block already open.
    if (LoadU32(table + 16) != opens_before + 1) _exit(4);
    if (RSDataBlock(nullptr) != nullptr || RSDataBlock("") != nullptr) _exit(5);
    if (RSDataBlock(std::string(260, 'n').c_str()) != nullptr) _exit(6);
    if (RSDataBlock(std::string(121, 'n').c_str()) != nullptr) _exit(7);  // segment name of 132
    // Fill the rest of the 24 entries; the 25th distinct name finds no room.
    int used = 0;
    // An entry whose first byte is 0 is free. Starting the fill at the number in use makes the
    // total come out at the table size: with only "alpha" present, fill1 to fill23 take the other
    // 23 places.
    for (u32 i = 0; i < kSystemWideEntries; ++i) used += table[kSystemWideFirstEntry + i * kSystemWideEntryBytes] != 0;
    for (int i = used; i < static_cast<int>(kSystemWideEntries); ++i) {
      if (RSDataBlock(("fill" + std::to_string(i)).c_str()) == nullptr) _exit(8);
    }
    if (RSDataBlock("one-too-many") != nullptr) _exit(9);
    // The table itself lists what to clean up: each entry holds its segment's name 260 bytes in.
    for (u32 i = 0; i < kSystemWideEntries; ++i) {
      const char* seg = reinterpret_cast<const char*>(table + kSystemWideFirstEntry + i * kSystemWideEntryBytes + 260);
      (void)plat::SharedMemory::Unlink(seg);
    }
    (void)plat::SharedMemory::Unlink("RS.SystemWide.578112");
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Sizes go up to the next multiple of 512 strictly above the sum, so 460 gives 512 but 512 gives
// 1024. Records start after a 16-byte header and lie 168 bytes apart.
TEST(SharedSegmentsTest, RecordArrayLayout) {
  EXPECT_EQ(512u, SharedRecordArray::SizeFor(0, 0));      // 16 -> 512
  EXPECT_EQ(1024u, SharedRecordArray::SizeFor(0, 496));   // exactly 512 -> a full 512 more
  EXPECT_EQ(512u, SharedRecordArray::SizeFor(2, 100));    // 16 + 344 + 100 = 460
  u8* a = SharedRecordArray::Create(3, 40);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1u, LoadU32(a));
  EXPECT_EQ(3u, LoadU32(a + 4));
  EXPECT_EQ(SharedRecordArray::SizeFor(3, 40), LoadU32(a + 8));
  EXPECT_EQ(a + 16, SharedRecordArray::Record(a, 0));
  EXPECT_EQ(a + 16 + 2 * 168, SharedRecordArray::Record(a, 2));
  EXPECT_EQ(nullptr, SharedRecordArray::Record(a, 3));
  EXPECT_EQ(nullptr, SharedRecordArray::Record(a, -1));
  EXPECT_EQ(a + 16 + 3 * 168, SharedRecordArray::End(a));
  StoreU32(a + 4, 1000000);  // a damaged header changes nothing we hand out
  // Index 5 lies below the overwritten count but beyond the 3 records created, so a lookup that
  // believed the header would return a pointer past them.
  EXPECT_EQ(nullptr, SharedRecordArray::Record(a, 5));
  SharedRecordArray::Destroy(a);
  // The address is stale by now; the lookup must answer null and not a pointer into the released
  // block.
  EXPECT_EQ(nullptr, SharedRecordArray::Record(a, 0));
  // The records alone would need over 721 billion bytes, far more than a 32-bit size can hold, so
  // creation must fail and not wrap to a small block.
  EXPECT_EQ(nullptr, SharedRecordArray::Create(0xFFFFFFFF, 0));
}

TEST(SharedSegmentsTest, ProcessBlockIsZeroFilledAndKept) {
  lw::foundation::testing::ForgetSharedSegmentViews();
  u8* block = RSProcessBlock();
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(0, block[0]);
  EXPECT_EQ(0, block[kProcessBlockBytes - 1]);
  EXPECT_EQ(block, RSProcessBlock());
  char name[48];
  // The name ends in the process id as 8 hexadecimal digits, zero-padded: id 4660 gives 00001234.
  std::snprintf(name, sizeof name, "Global\\RSGDProcDir.%8.8" PRIx32, plat::CurrentProcessId());
  (void)plat::SharedMemory::Unlink(name);
}

std::string ProcessBlockPath(pid_t pid) {
  char name[48];
  std::snprintf(name, sizeof name, "Global\\RSGDProcDir.%8.8x", static_cast<unsigned>(pid));
  return plat::kShmFolder + plat::ShmObjectName(name);
}

// A process never removes its block (a killed one could not): the next process to make its own block
// removes those of ended processes, as the slot tables are.
TEST(SharedSegmentsTest, BlocksOfEndedProcessesAreRemoved) {
  auto run_child = [] {
    pid_t pid = fork();
    if (pid == 0) {
      lw::foundation::testing::ForgetSharedSegmentViews();
      _exit(RSProcessBlock() != nullptr ? 0 : 1);
    }
    int status = 0;
    // Waiting also reaps the child, so the id returned belongs to a process that has really ended,
    // which is what the removal depends on.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return pid;
  };
  const pid_t first = run_child();
  // The block must outlive its process; otherwise its absence after the second child would not
  // show that the second child removed it.
  ASSERT_EQ(0, access(ProcessBlockPath(first).c_str(), F_OK));
  const pid_t second = run_child();
  EXPECT_NE(0, access(ProcessBlockPath(first).c_str(), F_OK));
  EXPECT_EQ(0, access(ProcessBlockPath(second).c_str(), F_OK));
  (void)unlink(ProcessBlockPath(second).c_str());
}

}  // namespace
