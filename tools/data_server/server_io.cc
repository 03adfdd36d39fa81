/*
 * Moves bytes over sockets and appends received bytes, events and requests to the files named in
 * g_files, with one mutex keeping appends from different threads whole.
 */
#include "tools/data_server/server_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace lw::data_server {

std::atomic<int> g_stop{0};

namespace {

OutputFiles g_files;
std::mutex g_fileLock;

void Append(const std::string& path, const void* data, size_t n) {
  if (path.empty() || n == 0) return;
  std::lock_guard<std::mutex> lock(g_fileLock);
  if (FILE* f = fopen(path.c_str(), "ab")) {
    fwrite(data, 1, n, f);
    fclose(f);
  }
}

}  // namespace

void SetOutputFiles(const OutputFiles& files) { g_files = files; }

void Event(const std::string& line) {
  std::string l = line + "\n";
  Append(g_files.events, l.data(), l.size());
}

void RecordRequest(const std::vector<unsigned char>& record) { Append(g_files.requests, record.data(), record.size()); }

bool ReadExact(int fd, unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    // The 200 ms timeout bounds how long an idle read takes to notice g_stop; a timeout or
    // interrupted poll retries.
    int r = poll(&pf, 1, 200);
    if (g_stop) return false;
    if (r <= 0) continue;
    ssize_t k = recv(fd, p + got, n - got, 0);
    if (k <= 0) return false;
    Append(g_files.log, p + got, static_cast<size_t>(k));
    got += static_cast<size_t>(k);
  }
  return true;
}

bool SendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
    // by default ends the process.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool SendAnswer(int fd, const std::vector<unsigned char>& answer, bool drip) {
  if (!drip) return SendAll(fd, answer.data(), answer.size());
  for (size_t i = 0; i < answer.size(); ++i) {
    // Checked per byte because dripping is slow: 1000 bytes take at least 5 seconds.
    if (g_stop || !SendAll(fd, &answer[i], 1)) return false;
    usleep(5000);
  }
  return true;
}

}  // namespace lw::data_server
