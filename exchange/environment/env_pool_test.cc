// The environment pool: the control-file count, the header a creator writes, fixed and overflow slots
// (seen from another process), a pool of another version, records too long for a slot, and the name
// list with its filter.
#include "exchange/environment/env_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "exchange/environment/env_pool_layout.h"
#include "exchange/environment/zun_ctl.h"
#include "exchange/ring/ring_test_util.h"
#include "exchange/testing/exchange_test_access.h"
#include "exchange/testing/exchange_test_util.h"
#include "platform/shared_memory.h"

namespace lw::exchange {
namespace {

using namespace envpool;

::testing::Environment* const kEnvPoolCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

// Copies the word out, so the offset needs no alignment; nothing checks the range, so callers keep
// offset + 4 inside the mapping.
u32 PoolWordAt(const u8* base, u64 offset) {
  u32 v;
  std::memcpy(&v, base + offset, 4);
  return v;
}

// An "ENVR" entry of `number`, with a field 300 of `padding` bytes.
struct Entry : records::QornLibClient {
  // The cast lets a negative number into the record as its 32-bit pattern (-3 becomes 0xFFFFFFFD),
  // which the refusal of numbers below 1 is tested with.
  explicit Entry(i32 number, i32 padding = 0) {
    StartRecord("ENVR");
    AddLong(101, static_cast<u32>(number));
    AddCString(110, ("env" + std::to_string(number)).c_str());
    if (padding > 0) AddCString(300, std::string(static_cast<size_t>(padding), 'p').c_str());
  }
};

class EnvPoolTest : public ::testing::Test {
 protected:
  // Only the path is set here. A test that skips WriteCtl opens a pool without a control file,
  // hence with a count of 0.
  void SetUp() override { ctl_ = folder_.File("zun.ctl"); }
  // The pool is mapped once per process, so one left open would carry its slots into the next
  // test.
  void TearDown() override { lw::exchange::testing::CloseEnvPool(); }
  void WriteCtl(const std::string& text) { std::ofstream(ctl_) << text; }
  void Open() { internal::OpenEnvPoolAt(ctl_.c_str(), "Global\\ZunEnvPoola", "ZunEnvPoola_L"); }

  testing_util::TempFolder folder_;
  std::string ctl_;
};

// The key matches in any case and a CR before the line end does no harm. A value of -1 lets the
// search go on to the next line (12), while -5 ends it with 0. Values too large for an integer are
// held to the bounds, 0 and kMaxCount.
TEST_F(EnvPoolTest, ControlFileCount) {
  struct Row {
    const char* text;
    i32 count;
  } rows[] = {
      {"system:environmentcount=10\n", 10},
      {"default:x=1\nSYSTEM:EnvironmentCount=7\r\n", 7},
      {"system:environmentcount=-1\nsystem:environmentcount=12\n", 12},
      {"system:environmentcount=-5\nsystem:environmentcount=12\n", 0},
      {"system:environmentcount=abc\n", 0},
      {"system:environmentcount=999999999\n", kMaxCount},
      {"system:environmentcount=99999999999999999999999\n", kMaxCount},
      {"system:environmentcount=-99999999999999999999999\n", 0},
      {"nothing here\n", 0},
      {"", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    WriteCtl(r.text);
    EXPECT_EQ(ReadEnvironmentCountFile(ctl_.c_str()), r.count);
  }
  EXPECT_EQ(ReadEnvironmentCountFile(folder_.File("missing").c_str()), 0);
}

// With a count of 10 the bound is 10 + 32 = 42: numbers 1-31 use fixed slots, and 32-41 fill the
// ten overflow slots in the order they are stored, so 41 gets the tenth.
TEST_F(EnvPoolTest, HeaderSlotsAndTheTenthOverflowSlotSeenFromAnotherProcess) {
  WriteCtl("system:environmentcount=10\n");
  Open();
  const EnvPoolView pool = CurrentEnvPool();
  ASSERT_TRUE(pool.valid());
  // With 4096-byte pages: 20971520 + 10 x 12340 = 21094920, rounded up to 21098496.
  EXPECT_EQ(pool.bytes, PoolBytes(10, static_cast<u64>(sysconf(_SC_PAGESIZE))));
  // The last word is the first overflow slot: 395928 + 4 x 10 = 395968, just behind the offset
  // table.
  const u32 header[6] = {1, 8, 0, 42, 42, 395968};
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(PoolWordAt(pool.base, 4 * i), header[i]) << i;

  for (i32 n : {0, -3}) {
    Entry e(n);
    StoreEnvironment(e);
    EXPECT_EQ(FindEnvSlot(n), nullptr);
  }
  // Fixed slot 0 exists in the layout, but its number word must stay 0 after both refused stores.
  EXPECT_EQ(PoolWordAt(pool.base, kFixedSlotsAt), 0u);
  for (i32 n = 1; n <= 41; ++n) {
    Entry e(n);
    StoreEnvironment(e);
  }
  for (i32 n = 1; n <= 31; ++n) EXPECT_EQ(FindEnvSlot(n), pool.base + kFixedSlotsAt + n * kSlotBytes);
  // Numbers at or above the slot count have no slot.
  Entry beyond(42);
  StoreEnvironment(beyond);
  EXPECT_EQ(FindEnvSlot(42), nullptr);

  // The child maps the pool again by name instead of using the parent's mapping. Its exit code
  // tells which check failed; 0 means that all of them passed.
  const pid_t child = testing::Fork([&] {
    plat::SharedMemory shm;
    if (!plat::SharedMemory::Open("Global\\ZunEnvPoola", pool.bytes, plat::ShmMode::kOpenExisting, &shm).ok()) {
      return 1;
    }
    const EnvPoolView seen{shm.data(), shm.size()};
    u8* slot = internal::FindSlotIn(seen, 41);
    // The tenth overflow slot has index 9: 395968 + 9 x 12340 = 507028.
    if (slot != shm.data() + 395968 + 9 * kSlotBytes) return 2;
    // The entry has no field 3000, so 5 is the pool's default setting.
    if (PoolWordAt(slot, kSlotSettingAt) != 5 || PoolWordAt(slot, kSlotTakenAt) != 0xFFFFFFFFu) return 3;
    return std::memcmp(slot + kSlotRecordAt, "ENVR", 4) == 0 ? 0 : 4;
  });
  EXPECT_EQ(testing::WaitChild(child, 60000), 0);
}

TEST_F(EnvPoolTest, RecordsOfAFullSlotSizeKeepTheOlderRecord) {
  Open();
  Entry first(3);
  first.AddLong(111, 64);
  StoreEnvironment(first);
  u8* slot = FindEnvSlot(3);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(PoolWordAt(slot, kSlotFlagsAt), 64u);
  Entry big(3, 4100);
  // Guards the test itself: a record below 4096 bytes would be stored and the case would prove
  // nothing.
  ASSERT_GE(big.GetTxLength(), 4096);
  StoreEnvironment(big);
  // The word 4 bytes into a record is its length, so an unchanged value shows that the first
  // record is still there.
  EXPECT_EQ(PoolWordAt(slot, kSlotRecordAt + 4), static_cast<u32>(first.GetTxLength()));
  // Without a control file the pool has no overflow slots.
  Entry high(32);
  StoreEnvironment(high);
  EXPECT_EQ(FindEnvSlot(32), nullptr);
}

TEST_F(EnvPoolTest, APoolOfAnotherVersionIsLeftAlone) {
  plat::SharedMemory other;
  // Word 0 is little-endian, so setting byte 0 to 2 makes the version 2.
  ASSERT_TRUE(plat::SharedMemory::Open("Global\\ZunEnvPoola", PoolBytes(0, static_cast<u64>(sysconf(_SC_PAGESIZE))),
                                       plat::ShmMode::kOpenOrCreate, &other,
                                       [](u8* base, size_t) { base[0] = 2; })
                  .ok());
  Open();
  EXPECT_FALSE(CurrentEnvPool().valid());
  Entry e(3);
  StoreEnvironment(e);
  EXPECT_EQ(FindEnvSlot(3), nullptr);
  // Read through the test's own mapping: the store must not have touched slot 3 of the foreign
  // pool.
  EXPECT_EQ(PoolWordAt(other.data(), kFixedSlotsAt + 3 * kSlotBytes), 0u);
  other.Close(true);
}

TEST_F(EnvPoolTest, NamesAndTheirFilter) {
  Open();
  Entry e(5);
  StoreEnvironment(e);
  u8* slot = FindEnvSlot(5);
  ASSERT_NE(slot, nullptr);
  EnvPoolSlotRef ref(slot);
  // A new slot's filter flags are 0, so a miss is -1 (unknown) and not 0.
  EXPECT_EQ(ref.LookupName("alpha"), -1);
  ref.AddName("alpha");
  ref.AddName("alpha");
  EXPECT_EQ(ref.LookupName("alpha"), 1);
  // A prefix of a listed name is no match.
  EXPECT_EQ(ref.LookupName("alph"), -1);
  records::QornLibClient list;
  list.AttachTxBuffer(slot + kSlotNamesAt, static_cast<i32>(PoolWordAt(slot, kSlotNamesAt + 4)), 1);
  EXPECT_EQ(testing_util::Fields(list).size(), 1u);

  // A complete filter that lacks the name's bit answers without reading the list.
  const u32 complete = 1;
  // The bytes of "alpha" add up to 518, and 518 rem 31 = 22; "zz" gives 244 rem 31 = 27. The bits
  // differ, so the filter alone can rule "zz" out.
  const u32 filter = NameBit("alpha");
  std::memcpy(slot + kSlotFilterFlagsAt, &complete, 4);
  std::memcpy(slot + kSlotFilterAt, &filter, 4);
  const u64 reads = EnvPoolSlotRef::ListReads();
  ASSERT_NE(NameBit("zz"), filter);
  EXPECT_EQ(ref.LookupName("zz"), 0);
  EXPECT_EQ(EnvPoolSlotRef::ListReads(), reads);
  EXPECT_EQ(ref.LookupName("alpha"), 1);

  // A list that would reach 8192 bytes stays as it was.
  const u32 zero = 0;
  // With the complete bit cleared, misses answer -1 again.
  std::memcpy(slot + kSlotFilterFlagsAt, &zero, 4);
  // Two names of 3001 bytes fit in the list; a third would need more than 9000 bytes.
  const std::string long_name(3000, 'n');
  ref.AddName((long_name + "1").c_str());
  ref.AddName((long_name + "2").c_str());
  const u32 length = PoolWordAt(slot, kSlotNamesAt + 4);
  ref.AddName((long_name + "3").c_str());
  EXPECT_EQ(PoolWordAt(slot, kSlotNamesAt + 4), length);
  EXPECT_EQ(ref.LookupName((long_name + "3").c_str()), -1);

  // A damaged list length is never followed.
  const u32 huge = 0x7FFFFFF0u;
  // The length now exceeds the 8192 bytes of the list, so even the listed "alpha" is reported as
  // not found.
  std::memcpy(slot + kSlotNamesAt + 4, &huge, 4);
  EXPECT_EQ(ref.LookupName("alpha"), -1);
}

TEST(NameBit, SignedByteSumRemainderMasked) {
  EXPECT_EQ(NameBit(""), 1u);
  EXPECT_EQ(NameBit(nullptr), 1u);
  EXPECT_EQ(NameBit("A"), 1u << (65 % 31));
  EXPECT_EQ(NameBit("\xff"), 1u << 31);              // -1 rem 31 = -1, masked: 31
  // -128 rem 31 = -4, and masking with 31 gives bit 28.
  EXPECT_EQ(NameBit("\x80"), 1u << ((-128 % 31) & 31));
}

}  // namespace
}  // namespace lw::exchange
