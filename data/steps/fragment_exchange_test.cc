// Requests bound to no host travel through the query exchange: here the exchange road hands them to the
// data-server fixture's dispatcher in this process. Fragments are resolved and cached, definitions
// fetched by name.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "data/definitions/table_def.h"
#include "data/steps/fragment_cache.h"
#include "data/steps/query_step.h"
#include "data/testing/data_test_access.h"
#include "data/testing/data_test_wiring.h"
#include "data/testing/dispatcher_exchange.h"
#include "records/codec/field_iterator.h"

namespace lw::data {
namespace {

// The one zn_fragment row matches word 2 = 9, operator 0 and 'ABC', the values Fragment() sets
// below, so they must change together.
constexpr const char* kFragmentExchangeSeed =
    "CREATE TABLE items(code TEXT, qty INTEGER, price REAL);"
    "CREATE TABLE zn_meta(tbl, col, min, max, key, domain);"
    "INSERT INTO zn_meta VALUES('items', 'qty', 1, 100, 1, 4);"
    "CREATE TABLE zn_fragment(w0, w1, w2, w3, w4, w5, w6, w7, op, left_text);"
    "INSERT INTO zn_fragment VALUES(0, 0, 9, 0, 0, 0, 0, 0, 0, 'ABC');";

// Each test opens its own server, but the cache is shared by the whole process. It is emptied
// before and after a test, or an earlier answer would keep a request from being sent and throw off
// the counts.
class FragmentExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dispatcher_ = data_server::SqliteDispatcher::Open(kFragmentExchangeSeed, &error);
    ASSERT_TRUE(dispatcher_) << error;
    exchange_ = std::make_unique<testing::DispatcherExchange>(dispatcher_.get());
    testing::ClearFragmentCache();
  }
  void TearDown() override {
    // The exchange was given a plain pointer to the dispatcher, so it goes first.
    exchange_.reset();
    testing::ClearFragmentCache();
  }
  static void Fragment(QornLibQueryStep* s, const char* left) {
    const i32 id[8] = {0, 0, 9, 0, 0, 0, 0, 0};
    s->SetGlobalId(id);
    s->SetKind(QornLibQueryStep::kKindFragment);
    s->SetOperator(0);
    s->SetLeft(left);
  }
  std::unique_ptr<data_server::SqliteDispatcher> dispatcher_;
  std::unique_ptr<testing::DispatcherExchange> exchange_;
};

TEST_F(FragmentExchange, AKnownFragmentIsAskedOnceAndCachedIgnoringCase) {
  QornLibQueryStep s;
  Fragment(&s, "ABC");
  EXPECT_EQ(s.ResolveFragment(), 1);
  EXPECT_EQ(s.GetFragmentResult(), QornLibQueryStep::kDone);
  ASSERT_EQ(dispatcher_->Count("QFRG"), 1);
  // What travelled: '8' 2 the id, 'B' 3 = 7, 'B' 4 = the operator, 't' 7 the left operand.
  const std::vector<unsigned char> sent = dispatcher_->Requests().back();
  records::FieldView f;
  // Skips the 8-byte record head: four letters and a 32-bit length.
  const records::ByteRange fields(sent.data() + 8, sent.size() - 8);
  ASSERT_TRUE(records::FindField(fields, 2, &f));
  EXPECT_EQ(f.length, 32);
  ASSERT_TRUE(records::FindField(fields, 3, &f));
  EXPECT_EQ(f.type, 'B');
  EXPECT_EQ(f.data[0], 7);
  ASSERT_TRUE(records::FindField(fields, 4, &f));
  EXPECT_EQ(f.data[0], 0);
  ASSERT_TRUE(records::FindField(fields, 7, &f));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data), 3), "ABC");

  QornLibQueryStep again;
  // The lower-case spelling gives the same bucket and passes SameLeft, so the first step's entry
  // answers.
  Fragment(&again, "abc");
  EXPECT_EQ(again.ResolveFragment(), 1);
  EXPECT_EQ(again.GetFragmentResult(), QornLibQueryStep::kDone);
  EXPECT_EQ(dispatcher_->Count("QFRG"), 1) << "answered from the cache";

  QornLibQueryStep other;
  // No seeded row has XYZ. The call still returns 1 because an answer came; only the fragment
  // result tells the two answers apart.
  Fragment(&other, "XYZ");
  EXPECT_EQ(other.ResolveFragment(), 1);
  EXPECT_EQ(other.GetFragmentResult(), QornLibQueryStep::kOtherAnswer);
  EXPECT_EQ(dispatcher_->Count("QFRG"), 2);
}

TEST_F(FragmentExchange, AFailedSendIsNotCached) {
  QornLibQueryStep s;
  Fragment(&s, "ABC");
  exchange_->answerQerr = true;
  EXPECT_EQ(s.ResolveFragment(), 0);
  EXPECT_EQ(s.GetFragmentResult(), QornLibQueryStep::kNoAnswer);
  exchange_->answerQerr = false;
  exchange_->refuse = true;
  EXPECT_EQ(s.ResolveFragment(), 0);
  exchange_->refuse = false;
  // Had either failure left an entry, this call would be answered from the cache and the count
  // below would be 0.
  EXPECT_EQ(s.ResolveFragment(), 1);
  EXPECT_EQ(s.GetFragmentResult(), QornLibQueryStep::kDone);
  EXPECT_EQ(dispatcher_->Count("QFRG"), 1) << "only the delivered request reached the server";
}

TEST_F(FragmentExchange, StepsWithoutATableAreNeverCached) {
  QornLibQueryStep s;
  // No global id is set on this step, and the same question asked twice makes two requests.
  s.SetKind(QornLibQueryStep::kKindFragment);
  s.SetLeft("ABC");
  EXPECT_EQ(s.ResolveFragment(), 1);
  EXPECT_EQ(s.ResolveFragment(), 1);
  EXPECT_EQ(dispatcher_->Count("QFRG"), 2);
}

TEST_F(FragmentExchange, EightThreadsResolveTogether) {
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        QornLibQueryStep s;
        Fragment(&s, "ABC");
        if (s.ResolveFragment() == 1 && s.GetFragmentResult() == QornLibQueryStep::kDone) ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 threads x 200 steps; each step must end in kDone, whether its answer came from the server or
  // the cache.
  EXPECT_EQ(done.load(), 1600);
  // After its first answer a thread finds at least its own entry, so it asks no more than once.
  // That puts at most 8 entries in the bucket, far below the eviction limit of 77.
  EXPECT_LE(dispatcher_->Count("QFRG"), 8) << "at most one request per thread before the first answer is cached";
}

TEST_F(FragmentExchange, DefinitionsByNameTravelThroughTheExchange) {
  QornLibTableDef def(3);
  def.FetchByName("items");
  ASSERT_EQ(def.ColumnCount(), 3);
  EXPECT_STREQ(def.ColumnAt(1)->GetName(), "qty");
  EXPECT_EQ(def.ColumnAt(1)->GetKind(), 1);
  EXPECT_EQ(def.ColumnAt(1)->HasLimits(), 1);
  EXPECT_EQ(def.ColumnAt(1)->GetMaximum(), 100);
  EXPECT_EQ(def.ColumnAt(1)->GetAttribute21(), 1);
  EXPECT_EQ(def.ColumnAt(1)->GetUniversalDomain(), 4);
  const std::vector<unsigned char> sent = dispatcher_->Requests().back();
  // 0x16 = 22 bytes in all: 8 of head, 8 for field 10 (type, id, length 5, five letters) and 6 for
  // field 20 (type, id, then 16 in four bytes, low byte first).
  const std::vector<unsigned char> expected = {'D', 'M', 'E', 'T', 0x16, 0, 0, 0, 't', 10, 5, 'i', 't', 'e', 'm',
                                               's', 'E', 20, 16, 0, 0, 0};
  EXPECT_EQ(sent, expected);

  QornLibTableDef unknown;
  unknown.FetchByName("nothing");
  EXPECT_EQ(unknown.ColumnCount(), 0);
}

// Runs outside the fixture, so no DispatcherExchange is made and the cache has to be cleared by
// hand.
TEST(FragmentNoRoad, WithoutAnExchangeNothingIsSentOrCached) {
  testing::ClearFragmentCache();
  QornLibQueryStep s;
  const i32 id[8] = {0, 0, 9, 0, 0, 0, 0, 0};
  s.SetGlobalId(id);
  s.SetKind(QornLibQueryStep::kKindFragment);
  s.SetLeft("ABC");
  EXPECT_EQ(s.ResolveFragment(), 0);
  // There is one count per entry, so size 0 means the failed request left nothing in this bucket.
  EXPECT_EQ(testing::FragmentCacheHitCounts(FragmentCache::Bucket(id, "ABC")).size(), 0u);
  QornLibTableDef def;
  def.FetchByName("items");
  EXPECT_EQ(def.ColumnCount(), 0);
  // The name asked for is kept even though no columns came.
  EXPECT_STREQ(def.GetName(), "items");
}

}  // namespace
}  // namespace lw::data
