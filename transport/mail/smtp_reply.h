// Reads one SMTP reply from the bytes a mail server sends: lines "NNN-text" continue it, "NNN text" (or a
// bare "NNN") ends it. Each line keeps at most kMaxLineKept bytes; the rest of an over-long line is
// drained, so a peer's reply costs bounded memory however long it is.
//
// Thread safety: a plain value.
#pragma once

#include <cstddef>
#include <string>

namespace lw::transport {

class SmtpReplyReader {
 public:
  static constexpr size_t kMaxLineKept = 4096;
  enum class Status { kMore, kDone, kBad };

  // Takes bytes up to the end of the reply; *used says how many were taken (the rest belong to what
  // follows). After kDone or kBad, Reset before the next reply.
  Status Feed(const char* bytes, size_t length, size_t* used);
  void Reset();

  // The reply's code (valid after kDone) and its last line, without the line end.
  int code() const { return code_; }
  const std::string& lastLine() const { return line_; }

 private:
  Status EndLine();

  std::string line_;
  size_t lineLength_ = 0;  // the whole line, over-long part included
  int code_ = 0;
  bool sawLine_ = false;
  Status status_ = Status::kMore;
};

}  // namespace lw::transport
