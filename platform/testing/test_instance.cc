#include "platform/testing/test_instance.h"

#include <unistd.h>

#include <cstdlib>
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

// Before any static initialiser of the libraries, which may already open a segment.
__attribute__((constructor(101))) void GiveThisTestProcessItsOwnInstance() {
  SetShmInstancePrefix(RunStem() + std::to_string(::getpid()) + ".");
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
