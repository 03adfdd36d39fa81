// A ring in an anonymous shared mapping that forked children inherit, for the ring's tests.
#pragma once

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "exchange/ring/ring_buffer.h"
#include "platform/testing/poll_until.h"

namespace lw::exchange::testing {

class SharedRing {
 public:
  // `extra`: bytes after the data area for the test's own shared words.
  explicit SharedRing(u32 size, size_t extra = 4096) : bytes_(sizeof(RingHeader) + size + extra) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<u8*>(p);
    Ring::Init(header(), data(), size);
  }
  ~SharedRing() {
    if (base_ != nullptr) munmap(base_, bytes_);
  }
  RingHeader* header() { return reinterpret_cast<RingHeader*>(base_); }
  u8* data() { return base_ + sizeof(RingHeader); }
  u8* extra() { return data() + header()->size; }
  Ring ring() { return Ring(header(), nullptr, base_, base_ + bytes_); }

 private:
  size_t bytes_;
  u8* base_ = nullptr;
};

// Runs `body` in a forked child whose exit status is its result.
template <typename F>
pid_t Fork(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// Waits for a child at most `ms` milliseconds; its exit code, or -1 (then it is killed and reaped).
inline int WaitChild(pid_t pid, int ms) {
  int status = 0;
  if (plat::test_support::PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(ms),
                                    std::chrono::milliseconds(5))) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

inline std::vector<u8> Bytes(const char* text) {
  return std::vector<u8>(text, text + std::strlen(text));
}

}  // namespace lw::exchange::testing
