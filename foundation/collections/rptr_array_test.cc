/*
 * Checks the pointer array through its public calls. A count of live objects shows which calls
 * release elements and which only drop pointers, and a pipe shows that releasing a stream closes
 * it. The last test lets two threads add to one array and looks for lost or doubled pointers once
 * both have ended.
 */
#include "foundation/collections/rptr_array.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "foundation/values/rstring.h"

using namespace lw::foundation;

namespace {

struct Counted {
  static int alive;
  int id;
  explicit Counted(int i) : id(i) { ++alive; }
  ~Counted() { --alive; }
};
int Counted::alive = 0;

// Neither array gets the ownership flag, so their destructors free only the slot blocks; the items
// live on the stack and must not be deleted.
TEST(RPtrArrayTest, GrowsByTheStepAndKeepsOrder) {
  RPtrArray<Counted*> a;
  Counted items[11] = {Counted(0), Counted(1), Counted(2), Counted(3), Counted(4), Counted(5),
                       Counted(6), Counted(7), Counted(8), Counted(9), Counted(10)};
  for (int i = 0; i < 10; ++i) ASSERT_EQ(a.Add(&items[i]), 1);
  EXPECT_EQ(a.GetCapacity(), 10);
  a.Add(&items[10]);
  EXPECT_EQ(a.GetCapacity(), 20);
  ASSERT_EQ(a.GetSize(), 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(a.GetAt(i)->id, i);

  RPtrArray<Counted*> b;
  b.grow_step = 0;  // counts as 1
  for (int i = 0; i < 3; ++i) {
    b.Add(&items[i]);
    EXPECT_EQ(b.GetCapacity(), i + 1);
  }
}

TEST(RPtrArrayTest, RemoveAtClosesTheGap) {
  RPtrArray<Counted*> a;
  Counted x(1), y(2), z(3);
  a.Add(&x);
  a.Add(&y);
  a.Add(&z);
  a.RemoveAt(0);
  ASSERT_EQ(a.GetSize(), 2);
  EXPECT_EQ(a.GetAt(0), &y);
  EXPECT_EQ(a.GetAt(1), &z);
  a.RemoveAt(2);  // out of range: nothing
  a.RemoveAt(-1);
  EXPECT_EQ(a.GetSize(), 2);
  EXPECT_EQ(Counted::alive, 3);  // removal releases nothing
}

TEST(RPtrArrayTest, OwnershipDecidesWhatTheDestructorReleases) {
  Counted::alive = 0;
  Counted* kept = new Counted(1);
  {
    RPtrArray<Counted*> borrowed;
    borrowed.Add(kept);
  }
  EXPECT_EQ(Counted::alive, 1);
  {
    RPtrArray<Counted*> borrowed;
    borrowed.Add(kept);
    borrowed.Add(nullptr);
    borrowed.RemoveAll();  // releases whatever the flag says
    EXPECT_EQ(borrowed.GetSize(), 0);
    EXPECT_EQ(Counted::alive, 0);
    // One object is alive again; the flag set below makes the destructor bring the count back to
    // 0.
    borrowed.Add(new Counted(2));  // the slot block is reused
    EXPECT_EQ(borrowed.GetAt(0)->id, 2);
    borrowed.SetOwnsElements();
  }
  EXPECT_EQ(Counted::alive, 0);
  {
    RPtrArray<RString*> strings;
    strings.SetOwnsElements();
    strings.Add(new RString("one"));
    strings.Add(new RString("two"));
  }  // ASan reports a leak if the strings were not released
}

TEST(RPtrArrayTest, StreamsAreClosed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* w = fdopen(fds[1], "w");
  ASSERT_NE(w, nullptr);
  {
    RPtrArray<FILE*> files;
    files.Add(w);
    files.RemoveAll();
  }
  char c;
  // A pipe read gives 0 only once no write end is open; otherwise it would wait here.
  EXPECT_EQ(read(fds[0], &c, 1), 0);  // end of file: the write end was closed
  close(fds[0]);
}

TEST(RPtrArrayTest, ConcurrentAddsAreAllKept) {
  constexpr int kPerThread = 100000;
  static int targets[2 * kPerThread];
  RPtrArray<int*> a;
  // 200000 adds take 49 growths at this step, against 20000 at the default of 10.
  a.grow_step = 4096;
  auto add = [&a](int base) {
    for (int i = 0; i < kPerThread; ++i) a.Add(&targets[base + i]);
  };
  std::thread t1(add, 0), t2(add, kPerThread);
  t1.join();
  t2.join();
  // GetSize and GetAt take no lock, so these reads must come after both joins.
  ASSERT_EQ(a.GetSize(), 2 * kPerThread);
  // The set drops repeats, so a full-sized set proves that no pointer was stored twice.
  std::set<int*> seen;
  for (int i = 0; i < a.GetSize(); ++i) seen.insert(a.GetAt(i));
  EXPECT_EQ(seen.size(), 2u * kPerThread);
}

}  // namespace
