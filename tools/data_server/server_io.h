// What both protocols of the data server share: the stop flag, the test-visible files (byte log, events,
// requests) and bounded socket reads and writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace lw::data_server {

// Set by the signal handler, read by every connection thread (lock-free, so safe in a handler).
extern std::atomic<int> g_stop;

struct OutputFiles {
  std::string log;       // every byte received, in arrival order
  std::string events;    // one line per event
  std::string requests;  // every request record, plain
};
// Set once at start, before any connection is served.
void SetOutputFiles(const OutputFiles& files);

void Event(const std::string& line);
void RecordRequest(const std::vector<unsigned char>& record);

// Exactly n bytes (logged as they arrive); false when the client ended the connection or we stop.
bool ReadExact(int fd, unsigned char* p, size_t n);
bool SendAll(int fd, const void* data, size_t n);
// The answer whole, or one byte every 5 ms when dripping.
bool SendAnswer(int fd, const std::vector<unsigned char>& answer, bool drip);

}  // namespace lw::data_server
