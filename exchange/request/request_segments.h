// Shared segments of a process's requests: "Global\QEGps<pid>_<n>" sections whose names travel in
// requests for other processes to open. Numbers come from an atomic counter (never 0); a name that
// already exists is skipped for the next number. The first 32 live segments are kept in a table; more
// are kept in an overflow list, so that every segment can be released. The table is locked: descriptors
// and tasks of several threads create and release segments.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/shared_memory.h"
#include "platform/types.h"

namespace lw::exchange {

// Reported when a segment goes past the 32-entry table (into the overflow list).
constexpr u32 kFlowSegmentTableFull = 991170206;

class RequestSegments {
 public:
  static constexpr int kTableEntries = 32;

  struct Created {
    u8* view = nullptr;
    u32 number = 0;
    std::string name;
    size_t mapped_size = 0;  // the size rounded up: a multiple of the page size still gains one page
    size_t requested_size = 0;
  };

  // The segments of this process.
  static RequestSegments& OfProcess();

  // A new segment of at least `size` bytes, zero-filled; false when no section could be made.
  bool Create(size_t size, Created* out);
  // Unmaps and removes segment `number`; false when it is not one of ours.
  bool Release(u32 number);
  // How many live segments the table and the overflow list hold.
  int LiveCount();

  ~RequestSegments();

 private:
  struct Entry {
    u32 number = 0;  // 0: free
    plat::SharedMemory section;
  };

  std::atomic<u32> counter_{0};
  std::mutex lock_;
  Entry table_[kTableEntries];
  std::list<Entry> overflow_;
};

}  // namespace lw::exchange
