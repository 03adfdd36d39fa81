// What the fuzz targets and the bounded mutation tests run over arbitrary bytes: the pipe reply reader
// (bytes from a server) and the pipe name mapping (names from request addresses). Each walk checks the
// reader's promises and answers false when one is broken; reads outside the bytes are the sanitizer's.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/encoding/little_endian.h"
#include "platform/pipe_socket.h"
#include "records/client/qorn_lib_client.h"
#include "transport/pipe_name.h"
#include "transport/pipe_reply.h"

namespace lw::transport::testing {

// The bytes in pieces of a chosen size, then the end.
class PieceSource final : public ReplySource {
 public:
  PieceSource(const u8* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  size_t Read(u8* out, size_t n) override {
    size_t got = 0;
    while (got < n && at_ < size_) {
      const size_t k = std::min({n - got, size_ - at_, piece_});
      std::memcpy(out + got, data_ + at_, k);
      at_ += k;
      got += k;
    }
    return got;
  }

 private:
  const u8* data_;
  size_t size_;
  size_t piece_;
  size_t at_ = 0;
};

// First byte: piece size and cap; the rest: what the server sent.
inline bool WalkPipeReply(const u8* data, size_t size) {
  if (size < 1) return true;
  const size_t piece = 1 + (data[0] & 15);
  const i32 cap = 8 + (data[0] >> 4) * 64;
  const u8* bytes = data + 1;
  const size_t n = size - 1;
  PieceSource source(bytes, n, piece);
  PipeReply reply = ReadPipeReply(&source, cap);
  records::QornLibClient client;
  if (reply.length == 0) {
    SetQerrReply(&client);
    return IsQerrReply(&client) && client.GetRxLength() == 8;
  }
  if (n < 8 || reply.length < 8 || reply.length > cap) return false;
  if (foundation::LoadU32(bytes + 4) != static_cast<u32>(reply.length)) return false;
  if (static_cast<size_t>(reply.length) > n) return false;
  if (std::memcmp(reply.bytes.get(), bytes, static_cast<size_t>(reply.length)) != 0) return false;
  client.SetReply(reply.bytes.get(), reply.length);
  return client.GetRxLength() == reply.length;
}

// The bytes as a name (up to the first NUL).
inline bool WalkPipeName(const u8* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  std::string file;
  if (!PipeFileName(name.c_str(), &file)) return true;
  if (strncasecmp(name.c_str(), "\\\\.\\pipe\\", 9) != 0 || name.c_str()[9] == 0) return false;
  const size_t nameLength = strlen(name.c_str()) - 9;
  if (file.size() > nameLength * 3 + 5 || file.size() < 6) return false;
  if (file.compare(file.size() - 5, 5, ".sock") != 0) return false;
  for (char c : file) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '%' ||
          (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  std::string path;
  if (PipeSocketPath("/run/fuzz", name.c_str(), &path)) {
    if (path.size() > plat::MaxSocketPathLength() || path.rfind("/run/fuzz/", 0) != 0) return false;
    if (path.find('/', 10) != std::string::npos) return false;
  }
  return true;
}

}  // namespace lw::transport::testing
