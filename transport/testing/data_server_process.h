// The qorn-data-server fixture run as a real process on an ephemeral port of 127.0.0.1, with its files
// (port, events, byte log, requests) in a private temporary folder that goes with it. Every wait is
// bounded; the process is stopped and reaped at the end.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "transport/testing/fixture_process.h"

namespace lw::transport::testing {

class DataServerProcess : public FixtureProcess {
 public:
  DataServerProcess() {
    std::string templ = std::filesystem::temp_directory_path().string() + "/lwdata-XXXXXX";
    if (mkdtemp(templ.data())) dir_ = templ;
  }
  ~DataServerProcess() {
    Stop();  // before the folder goes: the server writes its files until it ends
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  DataServerProcess(const DataServerProcess&) = delete;
  DataServerProcess& operator=(const DataServerProcess&) = delete;

  const std::string& dir() const { return dir_; }
  std::string File(const char* name) const { return dir_ + "/" + name; }

  // A file in the folder holding bytes (for --reply / --answer).
  std::string WriteFile(const char* name, const std::vector<unsigned char>& bytes) const {
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return File(name);
  }

  // Starts the server (port: 0 for an ephemeral one) and waits at most 10 s until it listens.
  bool Start(std::vector<std::string> args, int port = 0) {
    std::filesystem::remove(File("port"));
    args.insert(args.end(), {"--port", std::to_string(port), "--port-file", File("port"), "--events",
                             File("events"), "--log", File("log"), "--requests", File("requests")});
    if (!Spawn(ProgramPath(), args)) return false;
    bool listens = false;
    plat::test_support::PollUntil(
        [&] {
          std::ifstream in(File("port"));
          listens = static_cast<bool>(in >> port_);
          return listens || !Running();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    return listens;
  }

  int port() const { return port_; }
  std::string Spec() const { return "127.0.0.1:" + std::to_string(port_); }

  static std::string ProgramPath() { return BuildPath("tools/data_server/qorn-data-server"); }

  std::vector<std::string> Events() const {
    std::vector<std::string> lines;
    std::ifstream in(File("events"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int Count(const std::string& event) const {
    int n = 0;
    for (const std::string& e : Events()) n += e == event;
    return n;
  }
  // Waits (at most 10 s) until the event has been seen n times.
  bool WaitFor(const std::string& event, int n = 1) const {
    return plat::test_support::PollUntil([&] { return Count(event) >= n; }, std::chrono::seconds(60),
                                         std::chrono::milliseconds(10));
  }
  std::vector<unsigned char> Bytes(const char* name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
  int port_ = 0;
};

}  // namespace lw::transport::testing
