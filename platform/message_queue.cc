/*
 * Hands messages from any thread to the one that owns the queue, through a deque under a mutex.
 * Post appends, then signals twice: the condition variable for an owner blocked in Get, the
 * eventfd for one polling the descriptor. Get only waits and leaves the removal to Peek, which
 * also drains the eventfd once the deque is empty.
 */
#include "platform/message_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>

#include "platform/clock.h"
#include "platform/win_messages.h"

namespace plat {

MessageQueue::MessageQueue() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void MessageQueue::Post(const Message& msg) {
  Message m = msg;
  if (m.time == 0) m.time = TickCount();
  {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(m);
  }
  cv_.notify_one();
  if (wake_fd_.valid()) {
    u64 one = 1;
    // The counter only signals readiness; a full counter (never reached in practice) changes nothing.
    ssize_t n = write(wake_fd_.Get(), &one, sizeof one);
    (void)n;
  }
}

bool MessageQueue::Peek(Message* msg) {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) {
    // Post writes the counter after it releases the lock, so its message may be taken first and
    // the late write then leaves the descriptor readable with nothing queued; this read clears
    // that.
    if (wake_fd_.valid()) {
      u64 drained;
      ssize_t n = read(wake_fd_.Get(), &drained, sizeof drained);  // clear readiness while empty
      (void)n;
    }
    return false;
  }
  *msg = items_.front();
  items_.pop_front();
  if (items_.empty() && wake_fd_.valid()) {
    u64 drained;
    ssize_t n = read(wake_fd_.Get(), &drained, sizeof drained);
    (void)n;
  }
  return true;
}

bool MessageQueue::Get(Message* msg) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty(); });
  }
  // Only the owner takes messages, so the queue is still non-empty here.
  Peek(msg);
  return msg->message != WM_QUIT;
}

MessageQueue& ThisThreadQueue() {
  thread_local std::unique_ptr<MessageQueue> queue;
  if (!queue) queue = std::make_unique<MessageQueue>();
  return *queue;
}

void PostQuitMessage(i32 exit_code) {
  Message m;
  m.message = WM_QUIT;
  // Going through u32 keeps the code from being sign-extended: -3 is stored as 0xFFFFFFFD, and
  // narrowing it again gives -3.
  m.wParam = static_cast<uintptr_t>(static_cast<u32>(exit_code));
  ThisThreadQueue().Post(m);
}

u32 TickCount() { return TickCountMs(); }

}  // namespace plat
