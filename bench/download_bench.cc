// A 256 MiB install file over loopback HTTP: DownloadFile (trace, headers, file writes in the chunks
// libcurl hands over) beside a bare libcurl transfer writing the same file. Target: ours at most 1.1
// times the reference. The server is a thread of this program that sends one buffer over and over, so
// that it never limits either side.
// Fair: bare libcurl makes the same transfer from the same server into the same kind of file, with nothing on top.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_ratio.h"
#include "launcher/wizard/download_file.h"
#include "platform/own_module.h"

namespace {

constexpr size_t kFileSize = 256u << 20;

class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) std::abort();
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  unsigned port() const { return port_; }

 private:
  void Serve() {
    std::string chunk(1u << 20, 'x');
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFileSize) +
                         "\r\nConnection: close\r\n\r\n";
      bool ok = write(c, head.data(), head.size()) == static_cast<ssize_t>(head.size());
      for (size_t sent = 0; ok && sent < kFileSize;) {
        ssize_t n = write(c, chunk.data(), chunk.size());
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  int fd_;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

LoopbackServer& Server() {
  static LoopbackServer* server = new LoopbackServer;
  return *server;
}

// A private folder of this run: downloads go only into a folder nobody else may write, so the shared
// temporary folder itself is refused.
const std::string& TargetFolder() {
  static const std::string folder = [] {
    char name[] = "/tmp/lw_download_bench_XXXXXX";
    return std::string(mkdtemp(name) != nullptr ? name : "");
  }();
  return folder;
}

std::string TargetPath() { return TargetFolder() + "/kit.bin"; }

void BM_Download_Ours(benchmark::State& state) {
  lw::launcher::InstallNet net;
  std::string url = "http://127.0.0.1:" + std::to_string(Server().port()) + "/kit.zip";
  std::string path = TargetPath();
  for (auto _ : state) {
    if (lw::launcher::DownloadFile(net, url, "", "", "", path, nullptr, nullptr) != 1) state.SkipWithError("failed");
  }
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

size_t WriteToFd(char* data, size_t size, size_t count, void* user) {
  int fd = *static_cast<int*>(user);
  return write(fd, data, size * count) == static_cast<ssize_t>(size * count) ? size * count : 0;
}

void BM_Download_Ref(benchmark::State& state) {
  std::string url = "http://127.0.0.1:" + std::to_string(Server().port()) + "/kit.zip";
  std::string path = TargetPath();
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteToFd);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &fd);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("failed");
    curl_easy_cleanup(h);
    close(fd);
  }
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

BENCHMARK(BM_Download_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Download_Ref)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // The build's HTTP module beside the program is measured, not its signature checked.
  plat::SetOwnModuleCheck([](int, const std::string&) { return plat::Status::Ok(); });
  const int status = lw_bench::RunWithOursRefRatios(argc, argv,
                                                     {{"BM_Download_Ours/min_time:2.000", "BM_Download_Ref/min_time:2.000",
                                                       "download of 256 MiB / bare libcurl", 1.1}});
  if (!TargetFolder().empty()) rmdir(TargetFolder().c_str());
  return status;
}
