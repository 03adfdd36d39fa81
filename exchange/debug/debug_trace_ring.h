// The debug object's trace ring: a ring of whole records in a file mapping that other processes of the
// user can map too. The file is made without a name (or made and unlinked at once), owner-only, in the
// diagnostics folder, so that it goes with the last descriptor; another process reaches it through
// /proc/<pid>/fd/<fd>. The data area starts the mapping and the 64-byte ring header follows it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "exchange/ring/ring_buffer.h"
#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

class DebugTraceRing {
 public:
  static constexpr u32 kMaxSize = 1u << 30;

  DebugTraceRing() = default;
  ~DebugTraceRing();
  DebugTraceRing(const DebugTraceRing&) = delete;
  DebugTraceRing& operator=(const DebugTraceRing&) = delete;

  // Makes the ring once: `size` bytes of data (a power of two from 64 to kMaxSize). `name`, a bare file
  // name, is used only where the folder cannot make a nameless file; null or empty gives
  // "<prefix>_<pid>_<tid>_trace.dat". False (and the ring stays off) on any failure or a second call.
  bool Start(const char* name, const std::string& prefix, u32 size);
  bool started() const { return started_.load(std::memory_order_acquire); }

  // Appends the record's transmit data (key 0): 1 written, 0 off or refused.
  i32 Append(const records::QornLibClient& record);

  int fd() const { return fd_; }
  u32 ring_size() const { return ring_size_; }
  u32 map_size() const { return map_size_; }
  // The ring as this process maps it (invalid before Start).
  Ring ring() const;
  // The ring's header in the mapping (null before Start).
  RingHeader* header() const { return started() ? reinterpret_cast<RingHeader*>(view_ + ring_size_) : nullptr; }

  // The mapping size for `size` bytes of data: size + 64 rounded up to the next whole page (a whole page
  // more when it is a multiple already).
  static u64 MapSizeFor(u32 size, u32 page);

 private:
  std::mutex start_lock_;
  std::atomic<bool> started_{false};
  int fd_ = -1;
  u32 ring_size_ = 0;
  u32 map_size_ = 0;
  u8* view_ = nullptr;
};

// Removes, from the diagnostics folder, at most `max` leftover trace files of the prefix
// ("<prefix>_*_*_trace.dat"): only regular files of this user. Returns how many went.
u32 SweepTraceFiles(const std::string& prefix, u32 max);

// The prefix as it may stand in a file name: characters outside [A-Za-z0-9._-] become '_'.
std::string FileNamePrefix(const std::string& prefix);

}  // namespace lw::exchange
