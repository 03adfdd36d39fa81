// Per-thread message queues with the historical message numbers. Any thread may post to any queue;
// only the owning thread takes messages out. A queue lives as long as its thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/types.h"
#include "platform/unique_fd.h"

namespace plat {

// One queued message. The layout is ours (pointer-wide words); the engine interface copies it into its
// own C structure.
struct Message {
  uintptr_t hwnd = 0;
  u32 message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  u32 time = 0;  // milliseconds of the monotonic clock when posted, wrapping
  i32 pt_x = 0;
  i32 pt_y = 0;
};

class MessageQueue {
 public:
  MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Appends a message and wakes the owner. Never fails; the queue has no limit because posters are
  // our own threads and the engine, which post a message per event.
  void Post(const Message& msg);
  // Blocks until a message is there and takes it. Returns false for WM_QUIT (the message is still
  // handed out, so the caller can read its exit code from wParam).
  bool Get(Message* msg);
  // Takes a message when one is there; false when the queue is empty.
  bool Peek(Message* msg);
  // A descriptor that is readable while the queue holds messages, for event loops that poll.
  int wake_fd() const { return wake_fd_.Get(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> items_;
  UniqueFd wake_fd_;  // eventfd, counts posted messages not yet taken
};

// The calling thread's queue, made on first use.
MessageQueue& ThisThreadQueue();

// Posts WM_QUIT with `exit_code` as wParam to the calling thread's queue, so that only a loop on this
// thread ends.
void PostQuitMessage(i32 exit_code);

// Milliseconds of the monotonic clock, wrapping at 32 bits (the message time stamp).
u32 TickCount();

}  // namespace plat
