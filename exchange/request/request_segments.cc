/*
 * Creates, tracks and releases the named shared sections that this process offers through its
 * requests. Create makes a section outside the lock, then files it under its number in the first
 * free table slot or, when none is free, in the overflow list. Release looks the number up in both
 * stores and closes the section it finds. The lock guards the two stores; the counter is atomic
 * and needs none.
 */
#include "exchange/request/request_segments.h"

#include <unistd.h>

#include <cstdio>

#include "exchange/diagnostics/flow_error.h"
#include "platform/thread_id.h"

namespace lw::exchange {

RequestSegments& RequestSegments::OfProcess() {
  static RequestSegments* segments = new RequestSegments;  // lives as long as the process
  return *segments;
}

RequestSegments::~RequestSegments() {
  std::lock_guard<std::mutex> hold(lock_);
  for (Entry& e : table_) {
    if (e.number != 0) e.section.Close(true);
  }
  for (Entry& e : overflow_) e.section.Close(true);
}

bool RequestSegments::Create(size_t size, Created* out) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 5000 and 4096 both become 8192, and 0 becomes 4096.
  const size_t rounded = size + (page - size % page);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    u32 number = counter_.fetch_add(1) + 1;
    // When the 32-bit counter wraps, 0 is passed over, since it marks a free table entry.
    if (number == 0) number = counter_.fetch_add(1) + 1;
    char name[64];
    std::snprintf(name, sizeof name, "Global\\QEGps%u_%u", static_cast<u32>(plat::CurrentProcessId()), number);
    Entry entry;
    if (!plat::SharedMemory::Open(name, rounded, plat::ShmMode::kOpenOrCreate, &entry.section).ok()) return false;
    if (!entry.section.created()) {
      entry.section.Close();
      continue;  // the name is someone's already
    }
    entry.number = number;
    // The view is read here because the section is moved into its store below.
    out->view = entry.section.data();
    out->number = number;
    out->name = name;
    out->mapped_size = rounded;
    out->requested_size = size;
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry& e : table_) {
      if (e.number == 0) {
        e = std::move(entry);
        return true;
      }
    }
    ReportFlowPoint(kFlowSegmentTableFull);
    overflow_.push_back(std::move(entry));
    return true;
  }
  return false;
}

bool RequestSegments::Release(u32 number) {
  // Without this check, 0 would match the first free entry.
  if (number == 0) return false;
  std::lock_guard<std::mutex> hold(lock_);
  for (Entry& e : table_) {
    if (e.number == number) {
      e.section.Close(true);
      e.number = 0;
      return true;
    }
  }
  for (auto it = overflow_.begin(); it != overflow_.end(); ++it) {
    if (it->number == number) {
      it->section.Close(true);
      overflow_.erase(it);
      return true;
    }
  }
  return false;
}

int RequestSegments::LiveCount() {
  std::lock_guard<std::mutex> hold(lock_);
  int n = static_cast<int>(overflow_.size());
  for (const Entry& e : table_) n += e.number != 0 ? 1 : 0;
  return n;
}

}  // namespace lw::exchange
