// libFuzzer target: the SMTP reply reader over arbitrary server bytes, fed in pieces whose sizes the
// input's first byte chooses (built with -DLW_FUZZ=ON and clang).
// fuzz-max-len: 16384
// fuzz-reaches: lw::transport::SmtpReplyReader::EndLine
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "transport/mail/smtp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0] % 17) + 1;
  // Exactly the bytes fed, so that a read past them is caught.
  std::unique_ptr<char[]> copy(new char[size - 1]);
  std::memcpy(copy.get(), data + 1, size - 1);
  lw::transport::SmtpReplyReader reader;
  size_t at = 0;
  while (at < size - 1) {
    const size_t n = std::min(piece, size - 1 - at);
    size_t used = 0;
    const auto status = reader.Feed(copy.get() + at, n, &used);
    if (used > n) std::abort();
    if (reader.lastLine().size() > lw::transport::SmtpReplyReader::kMaxLineKept) std::abort();
    if (status == lw::transport::SmtpReplyReader::Status::kMore && used != n) std::abort();
    if (status == lw::transport::SmtpReplyReader::Status::kDone && (reader.code() < 200 || reader.code() > 599)) {
      std::abort();
    }
    at += used;
    if (status != lw::transport::SmtpReplyReader::Status::kMore) reader.Reset();
  }
  return 0;
}
