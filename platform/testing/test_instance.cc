#include "platform/testing/test_instance.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/shared_memory.h"

namespace plat::test_support {
namespace {

constexpr std::string_view kArgument = "--shm-instance=";

std::string RunTag() {
  // Read by test programs only: the environment never chooses a product's names.
  const char* run = std::getenv("LW_TEST_RUN");
  std::string tag;
  for (const char* p = run != nullptr ? run : ""; *p != '\0' && tag.size() < 24; ++p) {
    const char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') tag += c;
  }
  return tag.empty() ? "local" : tag;
}

constexpr const char kRuntimeMarker[] = "LW_TEST_RUNTIME_FOLDER";

pid_t g_runtime_owner = 0;
char g_runtime_folder[256] = {};

void RemoveOwnRuntimeFolder() {
  // Forked children inherit the handler; only the process that made the folder removes it.
  if (g_runtime_owner != ::getpid() || g_runtime_folder[0] == '\0') return;
  std::error_code ec;
  std::filesystem::remove_all(g_runtime_folder, ec);
}

// A runtime folder of the test's own, private and under the run's stem: whatever the test and the
// programs it starts (which inherit the environment) meet through, pipes, spool files, stays out of the
// machine's real runtime folder and of every other test's. A test program started by a test keeps the
// folder of the test that started it.
void GiveThisTestProcessItsOwnRuntimeFolder() {
  const char* marker = std::getenv(kRuntimeMarker);
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (marker != nullptr && xdg != nullptr && std::strcmp(marker, xdg) == 0) return;
  std::string pattern = "/tmp/" + RunStem() + std::to_string(::getpid()) + ".run.XXXXXX";
  if (pattern.size() >= sizeof g_runtime_folder) return;
  std::memcpy(g_runtime_folder, pattern.c_str(), pattern.size() + 1);
  if (::mkdtemp(g_runtime_folder) == nullptr) {
    g_runtime_folder[0] = '\0';
    return;
  }
  g_runtime_owner = ::getpid();
  ::setenv("XDG_RUNTIME_DIR", g_runtime_folder, 1);
  ::setenv(kRuntimeMarker, g_runtime_folder, 1);
  std::atexit(RemoveOwnRuntimeFolder);
}

// Before any static initialiser of the libraries, which may already open a segment.
__attribute__((constructor(101))) void GiveThisTestProcessItsOwnInstance() {
  SetShmInstancePrefix(RunStem() + std::to_string(::getpid()) + ".");
  GiveThisTestProcessItsOwnRuntimeFolder();
}

}  // namespace

std::string RunStem() { return "lwt." + RunTag() + "."; }

std::string InstanceArgument() { return std::string(kArgument) + ShmInstancePrefix(); }

bool ApplyInstanceArgument(std::string_view arg) {
  if (arg.substr(0, kArgument.size()) != kArgument) return false;
  SetShmInstancePrefix(arg.substr(kArgument.size()));
  return true;
}

}  // namespace plat::test_support
