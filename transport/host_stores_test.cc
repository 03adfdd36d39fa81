// The per-host stores: reply cache, variables and named objects.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/client/qorn_lib_client.h"
#include "transport/qorn_lib_host.h"
#include "transport/reply_cache.h"
#include "transport/testing/transport_test_wiring.h"

using namespace lw::transport;

namespace {

std::vector<u8> RawBytes(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

TEST(ReplyCache, Table) {
  ReplyCache c;
  // Only the first 8 bytes, the whole text here, are passed as the reply; its content does not
  // matter to this test.
  const std::vector<u8> reply = RawBytes("QEOF....");
  // Outside 1..8192 bytes nothing is stored.
  std::vector<u8> big(8193, 1);
  EXPECT_FALSE(c.Insert(big.data(), 8193, reply.data(), 8));
  EXPECT_FALSE(c.Insert(big.data(), 10, reply.data(), 0));
  EXPECT_TRUE(c.Insert(big.data(), 8192, reply.data(), 8));

  // "ab" and "ba" have one byte sum: one bucket, told apart by their bytes.
  EXPECT_EQ(ReplyCache::Hash(RawBytes("ab").data(), 2), ReplyCache::Hash(RawBytes("ba").data(), 2));
  EXPECT_EQ(ReplyCache::Hash(nullptr, 0), 0);
  // The vectors from RawBytes die at the end of each statement, so the lookups below can succeed
  // only if the cache made its own copies.
  c.Insert(RawBytes("ab").data(), 2, RawBytes("first").data(), 5);
  c.Insert(RawBytes("ba").data(), 2, RawBytes("other").data(), 5);
  c.Insert(RawBytes("ab").data(), 2, RawBytes("second").data(), 6);
  const std::vector<u8>* got = c.Lookup(RawBytes("ab").data(), 2);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got->begin(), got->end()), "first");  // the oldest
  got = c.Lookup(RawBytes("ba").data(), 2);
  EXPECT_EQ(std::string(got->begin(), got->end()), "other");
  EXPECT_EQ(c.Lookup(RawBytes("abc").data(), 3), nullptr);
  // The lookups of "ab" and "ba" count; the miss on "abc" does not.
  EXPECT_EQ(c.CountHits(), 2);

  // 51 stores into one bucket leave 40.
  ReplyCache t;
  for (int i = 0; i < 51; ++i) {
    // Each key is different but sums to 200, for example 0 + 200 and 50 + 150, so all 51 share one
    // bucket.
    u8 key[2] = {static_cast<u8>(i), static_cast<u8>(200 - i)};  // equal sums
    t.Insert(key, 2, reply.data(), 8);
  }
  EXPECT_EQ(t.BucketSize(200 % 257), 40u);
  t.Clear();
  EXPECT_EQ(t.BucketSize(200 % 257), 0u);
}

// The hit count is expected to read -1 before anything is stored and again after ReleaseCaches,
// which must drop the named objects too.
TEST(HostStores, CacheThroughTheHost) {
  QornLibHost* h = QornLibHost::Create("host(cache:1)", 0, nullptr);
  lw::records::QornLibClient c;
  c.StartRecord("PINB");
  c.AddLong(1, 7);
  EXPECT_EQ(h->CountHits(), -1);
  EXPECT_EQ(h->LookupReply(&c), 0);
  const u8 answer[] = {'Q', 'E', 'O', 'F', 8, 0, 0, 0};
  c.SetReply(answer, 8);
  h->StoreReply(&c);
  // Empties the client's reply, so the length of 8 checked below can only come from the cache.
  c.SetReply(nullptr, 0);
  EXPECT_EQ(h->LookupReply(&c), 1);
  EXPECT_EQ(c.GetRxLength(), 8);
  EXPECT_EQ(h->CountHits(), 1);
  h->AddNamedObject(new NamedObject("t"));
  h->ReleaseCaches();
  EXPECT_EQ(h->CountHits(), -1);
  EXPECT_EQ(h->FindTableDef("t"), nullptr);
  h->Delete();
}

TEST(HostStores, VariablesAndNamedObjects) {
  HostStores s;
  // A non-null dummy that is never dereferenced; it shows that a miss overwrites the caller's
  // pointer with null.
  HostVariableBlock* block = reinterpret_cast<HostVariableBlock*>(1);
  EXPECT_EQ(s.FindVariable("x", nullptr, &block, nullptr), 0);
  EXPECT_EQ(block, nullptr);
  u8 value[32];
  // One more than the 44 slots of a block: v0 to v43 fill the first, and v44 opens the second at
  // slot 0.
  for (int i = 0; i < 45; ++i) {
    std::memset(value, i, sizeof value);
    s.SetVariable(("v" + std::to_string(i)).c_str(), value);
  }
  EXPECT_EQ(s.BlockCount(), 2);
  int slot = -1;
  ASSERT_EQ(s.FindVariable("v43", value, &block, &slot), 1);
  EXPECT_EQ(slot, 43);
  EXPECT_EQ(value[0], 43);
  ASSERT_EQ(s.FindVariable("v44", value, &block, &slot), 1);
  EXPECT_EQ(slot, 0);
  block->states[slot] = 5;  // callers keep their bits here

  // The buffer is filled with 0xAA, so the 0 read back must come from v0's first slot.
  std::memset(value, 0xAA, sizeof value);
  s.SetVariable("v0", value);  // a second slot; the first value stays the answer
  ASSERT_EQ(s.FindVariable("v0", value, nullptr, nullptr), 1);
  EXPECT_EQ(value[0], 0);

  EXPECT_EQ(s.FindNamed("t"), nullptr);
  // Allocated with new because the store takes ownership and deletes both objects when s goes out
  // of scope.
  auto* older = new NamedObject("t");
  auto* newer = new NamedObject("t");
  EXPECT_EQ(s.AddNamedObject(older), nullptr);
  EXPECT_EQ(s.AddNamedObject(newer), older);
  EXPECT_EQ(s.FindNamed("t"), newer);
  EXPECT_EQ(s.FindNamed("T"), nullptr);
}

// Counts its own destruction, so that freeing is seen in every build (the sanitizer build also checks
// that the variables leak nothing).
class CountedObject : public NamedObject {
 public:
  CountedObject(const char* name, int* freed) : NamedObject(name), freed_(freed) {}
  ~CountedObject() override { ++*freed_; }

 private:
  // Belongs to the test and must outlive the object, whose destructor writes through it.
  int* freed_;
};

TEST(HostStores, ManyEntriesFreedWithTheHost) {
  QornLibHost* h = QornLibHost::Create("host(many:1)", 0, nullptr);
  u8 value[32] = {};
  // 100 variables need three blocks, 44 + 44 + 12, so n99 is found only by following the chain.
  for (int i = 0; i < 100; ++i) h->SetVariable(("n" + std::to_string(i)).c_str(), value);
  int freed = 0;
  // Odd numbers all use the name "o" and even ones get names of their own, so the list holds five
  // objects that share a name. The temporary string lasts until the statement ends, by when
  // NamedObject has copied it.
  for (int i = 0; i < 10; ++i) h->AddNamedObject(new CountedObject(i % 2 ? "o" : ("o" + std::to_string(i)).c_str(), &freed));
  EXPECT_EQ(h->FindVariable("n0", nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(h->FindVariable("n99", nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(freed, 0);  // kept while the host lives, replaced ones included
  h->Delete();
  EXPECT_EQ(freed, 10);
}

// Both threads add variables and objects while searching the same lists, which works only if the
// host locks its stores. Their names do not overlap: t0 to t199 and t1000 to t1199.
TEST(HostStores, TwoThreadsOnOneHost) {
  QornLibHost* h = QornLibHost::Create("host(threads:1)", 0, nullptr);
  auto work = [h](int base) {
    u8 value[32] = {};
    for (int i = 0; i < 200; ++i) {
      h->SetVariable(("t" + std::to_string(base + i)).c_str(), value);
      h->AddNamedObject(new NamedObject("x"));
      h->FindTableDef("x");
    }
  };
  std::thread a(work, 0), b(work, 1000);
  // Both threads must be finished before the host they use is deleted.
  a.join();
  b.join();
  EXPECT_EQ(h->FindVariable("t1199", nullptr, nullptr, nullptr), 1);
  h->Delete();
}

}  // namespace
