/*
 * Checks message order, the quit code and posting across threads, all on the queue of the thread
 * that runs the tests, so each test has to leave that queue empty for the next.
 */
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/win_messages.h"

namespace plat {
namespace {

TEST(MessageQueueTest, MessagesComeOutInOrderAndQuitCarriesItsCode) {
  MessageQueue& q = ThisThreadQueue();
  Message m;
  m.message = WM_APP;
  m.wParam = 1;
  q.Post(m);
  m.wParam = 2;
  q.Post(m);
  PostQuitMessage(-3);
  Message got;
  ASSERT_TRUE(q.Get(&got));
  EXPECT_EQ(got.wParam, 1u);
  EXPECT_NE(got.time, 0u);
  ASSERT_TRUE(q.Get(&got));
  EXPECT_EQ(got.wParam, 2u);
  EXPECT_FALSE(q.Get(&got));
  EXPECT_EQ(got.message, WM_QUIT);
  EXPECT_EQ(static_cast<i32>(static_cast<u32>(got.wParam)), -3);
  EXPECT_FALSE(q.Peek(&got));
}

TEST(MessageQueueTest, QuitFromAnotherThreadStaysOnThatThread) {
  MessageQueue& mine = ThisThreadQueue();
  // The quit lands in the temporary thread's own queue; the join makes sure it was posted before
  // this thread's queue is checked.
  std::thread([] { PostQuitMessage(0); }).join();
  Message got;
  EXPECT_FALSE(mine.Peek(&got));
}

TEST(MessageQueueTest, PostFromAnotherThreadWakesTheOwner) {
  MessageQueue& mine = ThisThreadQueue();
  std::thread t([&mine] {
    Message m;
    m.message = WM_APP + 7;
    mine.Post(m);
  });
  Message got;
  ASSERT_TRUE(mine.Get(&got));
  EXPECT_EQ(got.message, WM_APP + 7);
  t.join();
}

}  // namespace
}  // namespace plat
