// The serving step's look at a ring and its load shedding, on a private ring: which records are taken,
// which are passed over without a copy, and the take rate of a percentage over seeded draws.
#include "exchange/server/serving_step.h"

#include <gtest/gtest.h>

#include <random>

#include "exchange/ring/ring_records.h"
#include "exchange/ring/ring_test_util.h"

namespace lw::exchange {
namespace {

using testing::SharedRing;

const i32 kAll100[2][10] = {{100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
                            {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}};

TEST(ShedTakeTest, LevelsAgainstTheTablesAndTheMaximum) {
  i32 second_zero[2][10];
  std::memcpy(second_zero, kAll100, sizeof second_zero);
  for (i32& p : second_zero[1]) p = 0;
  struct Case {
    u32 level;
    i32 mode;
    i32 max;
    const i32 (*table)[10];
    bool take;
  } cases[] = {
      {0, 1, 50, second_zero, true},    // retry 0 always, whatever the table
      {9, 1, 50, second_zero, false},   // 0 % while the mode word is set
      {9, 0, 50, second_zero, true},    // the first table while it is 0
      {50, 1, 50, kAll100, false},      // at the maximum never, even at 100 %
      {200, 0, 50, kAll100, false},     // above it
      {49, 1, 50, kAll100, true},       // below it, 100 %
      {60, 1, 0, kAll100, true},        // no maximum: the table (index 9) decides
  };
  for (const Case& c : cases) {
    for (u32 draw : {0u, 99u, 0xFFFFFFFFu}) {
      EXPECT_EQ(ShedTake(c.level, c.mode, c.max, c.table, draw), c.take) << c.level << " mode " << c.mode;
    }
  }
}

TEST(ShedTakeTest, ThirtySevenPercentOverTenThousandSeededDraws) {
  i32 table[2][10];
  std::memcpy(table, kAll100, sizeof table);
  table[1][3] = 37;
  std::mt19937 random(20261215);
  int taken = 0;
  for (int i = 0; i < 10000; ++i) taken += ShedTake(3, 1, 50, table, random()) ? 1 : 0;
  // 3700 expected, standard deviation about 48: five of them either side.
  EXPECT_GT(taken, 3700 - 250);
  EXPECT_LT(taken, 3700 + 250);
  // The low 28 bits decide: draws that differ only above them decide alike.
  EXPECT_EQ(ShedTake(3, 1, 50, table, 36), ShedTake(3, 1, 50, table, 36 | 0xF0000000u));
  EXPECT_TRUE(ShedTake(3, 1, 50, table, 36));
  EXPECT_FALSE(ShedTake(3, 1, 50, table, 37));
}

class LookTest : public ::testing::Test {
 protected:
  u32 Append(const char* tag, int extra = 0) {
    records::QornLibClient r;
    r.StartRecord(tag);
    r.AddCString(106, "name");
    for (int i = 0; i < extra; ++i) r.AddLong(300 + static_cast<u32>(i), static_cast<u32>(i));
    u32 pos = 0;
    EXPECT_EQ(AppendRecord(ring_, r, 0, &pos), 1);
    return pos;
  }
  Look Next(std::vector<u8>* env, u32* pos, const SheddingView& s = SheddingView()) {
    return LookAtNext(ring_, &cursor_, s, [] { return 99u; }, env, pos);
  }

  SharedRing shared_{1 << 16};
  Ring ring_ = shared_.ring();
  u32 cursor_ = 0;
};

TEST_F(LookTest, ClaimedDoneAndShedRecordsArePassedOverAndTheNextIsTaken) {
  Append("QERD");
  Append("QERS");
  Append("QERW");
  const u32 shed = Append("QERQ");
  for (int i = 0; i < 9; ++i) ring_.Requeue(shed);  // retry count 9
  const u32 wanted = Append("QERQ", 3);
  i32 table[2][10];
  std::memcpy(table, kAll100, sizeof table);
  table[1][9] = 0;
  SheddingView s;
  s.percent = table;
  std::vector<u8> env;
  u32 pos = 0;
  std::vector<Look> looks;
  u32 taken_at = 0;
  std::vector<u8> taken;
  for (Look l = Next(&env, &pos, s); l != Look::kNothing; l = Next(&env, &pos, s)) {
    looks.push_back(l);
    if (l == Look::kTaken) {
      taken_at = pos;
      taken = env;
    }
  }
  ASSERT_EQ(looks.size(), 5u);
  EXPECT_EQ(looks[0], Look::kPassedOver);
  EXPECT_EQ(looks[1], Look::kClaimed);
  EXPECT_EQ(looks[2], Look::kClaimed);
  EXPECT_EQ(looks[3], Look::kPassedOver);
  EXPECT_EQ(looks[4], Look::kTaken);
  EXPECT_EQ(taken_at, wanted);
  ASSERT_GE(taken.size(), 8u);
  EXPECT_EQ(std::string(taken.begin(), taken.begin() + 4), "QERQ");
  EXPECT_EQ(cursor_, ring_.WritePos());
}

TEST_F(LookTest, AnEnvelopeThatIsNoSoundRecordIsPassedOver) {
  u8 bad[24] = {'Q', 'E', 'R', 'Q', 24, 0, 0, 0, 's', 106, 200, 0, 0, 0};  // a field longer than the record
  u32 pos = 0;
  ASSERT_EQ(ring_.Append(bad, sizeof bad, 0, &pos), 1);
  u8 wrong_length[12] = {'Q', 'E', 'R', 'Q', 99, 0, 0, 0};
  ASSERT_EQ(ring_.Append(wrong_length, sizeof wrong_length, 0, &pos), 1);
  std::vector<u8> env;
  EXPECT_EQ(Next(&env, &pos), Look::kPassedOver);
  EXPECT_EQ(Next(&env, &pos), Look::kPassedOver);
  EXPECT_TRUE(env.empty());
  EXPECT_EQ(Next(&env, &pos), Look::kNothing);
}

TEST_F(LookTest, ACursorLappedByWritersIsOutside) {
  Append("QERQ");
  for (int i = 0; i < 2000; ++i) Append("QERD", 4);
  std::vector<u8> env;
  u32 pos = 0;
  EXPECT_EQ(Next(&env, &pos), Look::kOutside);
  cursor_ = ring_.OldestReadable();
  EXPECT_EQ(Next(&env, &pos), Look::kPassedOver);
}

// The buffer a look takes an envelope into holds it as a record of its own, open for the fields the
// serving step adds (an inlined request), whatever the buffer held before: bytes it was attached to are
// left as they were.
TEST_F(LookTest, ATakenEnvelopeIsTheBuffersOwnOpenRecord) {
  records::QornLibClient caller;
  caller.StartRecord("MINE");
  caller.AddLong(7, 1);
  const std::vector<u8> attached(caller.GetTxBuffer(), caller.GetTxBuffer() + caller.GetTxLength());
  std::vector<u8> bytes = attached;
  records::QornLibClient buffer;
  buffer.AttachTxBuffer(bytes.data(), static_cast<i32>(bytes.size()), 0);
  std::vector<u8> spare;
  for (int extra : {2, 40, 1}) {  // a longer envelope, then a shorter one, into the same buffer
    Append("QERQ", extra);
    u32 pos = 0;
    EnvelopeFields fields;
    ASSERT_EQ(internal::LookAtNext(ring_, &cursor_, SheddingView(), nullptr, &buffer, &spare, &pos, &fields),
              Look::kTaken);
    EXPECT_EQ(bytes, attached);
    const i32 taken = buffer.GetTxLength();
    ASSERT_GE(taken, 8);
    buffer.AddLong(400, 9);
    u32 length_word = 0;
    std::memcpy(&length_word, buffer.GetTxBuffer() + 4, 4);
    EXPECT_EQ(length_word, static_cast<u32>(buffer.GetTxLength())) << extra;
    EXPECT_GT(buffer.GetTxLength(), taken);
  }
}

// The look that copies into a buffer takes exactly what the plain read takes, records whose bytes run
// round the ring's end among them, over laps of requests of many sizes among done ones.
TEST_F(LookTest, TheBufferLookTakesWhatThePlainReadTakesRoundTheRingsEnd) {
  std::vector<u8> env, spare;
  records::QornLibClient buffer;
  u32 direct_cursor = 0;
  int wrapped = 0;
  for (int i = 0; i < 4000; ++i) {
    const u32 appended = Append(i % 5 == 0 ? "QERD" : "QERQ", i % 47);
    const u32 body_at = (appended + kRecordHeaderBytes) % ring_.size();
    for (;;) {
      u32 pos = 0, direct_pos = 0;
      EnvelopeFields fields, direct_fields;
      const Look look = LookAtNext(ring_, &cursor_, SheddingView(), nullptr, &env, &pos, &fields);
      const Look direct = internal::LookAtNext(ring_, &direct_cursor, SheddingView(), nullptr, &buffer, &spare, &direct_pos, &direct_fields);
      ASSERT_EQ(direct, look);
      ASSERT_EQ(direct_cursor, cursor_);
      ASSERT_EQ(direct_pos, pos);
      if (look == Look::kNothing) break;
      if (look != Look::kTaken) continue;
      ASSERT_EQ(std::vector<u8>(buffer.GetTxBuffer(), buffer.GetTxBuffer() + buffer.GetTxLength()), env);
      if (body_at + env.size() > ring_.size()) ++wrapped;
    }
  }
  EXPECT_GT(wrapped, 0) << "no record ran round the ring's end";
}

}  // namespace
}  // namespace lw::exchange
