#include "transport/pipe_name.h"

#include <strings.h>

#include <cstring>

#include "foundation/encoding/sha256.h"
#include "platform/pipe_socket.h"

namespace lw::transport {
namespace {

constexpr char kPrefix[] = "\\\\.\\pipe\\";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr char kSuffix[] = ".sock";

bool PlainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The name behind the prefix as a file name: lower case, bytes outside [a-z0-9._-] as %XX, ".sock" added.
// Out of line (as is the one below) so that a fuzz entry can show it got past the prefix check.
[[gnu::noinline]] std::string EscapedFileName(const char* name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(strlen(name) + sizeof kSuffix);
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (PlainByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out += kSuffix;
  return out;
}

// The socket path of a pipe's file in folder; a path too long for a socket address is folded to a digest
// of the file name.
[[gnu::noinline]] bool SocketPathInFolder(const std::string& folder, const std::string& file, std::string* path) {
  const size_t max = plat::MaxSocketPathLength();
  std::string plain = folder + "/" + file;
  if (plain.size() <= max) {
    *path = std::move(plain);
    return true;
  }
  const std::string folded = file.substr(0, file.size() - (sizeof kSuffix - 1));
  foundation::HMAC_SHA256 sha;
  std::string digest = folder + "/" +
                       sha.HashHex(reinterpret_cast<const u8*>(folded.data()), static_cast<u32>(folded.size())) +
                       kSuffix;
  if (digest.size() > max) return false;
  *path = std::move(digest);
  return true;
}

}  // namespace

bool PipeFileName(const char* pipeName, std::string* fileName) {
  if (!pipeName || strncasecmp(pipeName, kPrefix, kPrefixLength) != 0) return false;
  const char* name = pipeName + kPrefixLength;
  if (!*name) return false;
  *fileName = EscapedFileName(name);
  return true;
}

bool PipeSocketPath(const std::string& folder, const char* pipeName, std::string* path) {
  std::string file;
  if (!PipeFileName(pipeName, &file)) return false;
  return SocketPathInFolder(folder, file, path);
}

}  // namespace lw::transport
