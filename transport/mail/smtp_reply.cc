/*
 * Feed gathers bytes into a line across calls and hands each finished line to EndLine, whose
 * verdict stops the loop until Reset.
 */
#include "transport/mail/smtp_reply.h"

namespace lw::transport {

void SmtpReplyReader::Reset() {
  line_.clear();
  lineLength_ = 0;
  code_ = 0;
  sawLine_ = false;
  status_ = Status::kMore;
}

SmtpReplyReader::Status SmtpReplyReader::Feed(const char* bytes, size_t length, size_t* used) {
  size_t i = 0;
  while (i < length && status_ == Status::kMore) {
    const char c = bytes[i++];
    if (c == '\n') {
      status_ = EndLine();
      continue;
    }
    // The old line is dropped only at the next one's first byte, so lastLine() still has it after
    // kDone.
    if (lineLength_ == 0 && sawLine_) line_.clear();
    ++lineLength_;
    if (line_.size() < kMaxLineKept) line_.push_back(c);
  }
  *used = i;
  return status_;
}

SmtpReplyReader::Status SmtpReplyReader::EndLine() {
  // A line cut at kMaxLineKept may end in a '\r' that belongs to its text, so only a wholly kept
  // line loses it.
  if (!line_.empty() && line_.back() == '\r' && lineLength_ <= kMaxLineKept) line_.pop_back();
  lineLength_ = 0;
  if (line_.size() < 3) return Status::kBad;
  int code = 0;
  for (int k = 0; k < 3; ++k) {
    const char d = line_[static_cast<size_t>(k)];
    if (d < '0' || d > '9') return Status::kBad;
    code = code * 10 + (d - '0');
  }
  if (code < 200 || code > 599) return Status::kBad;
  // Every line of one reply carries the same code.
  if (sawLine_ && code != code_) return Status::kBad;
  code_ = code;
  sawLine_ = true;
  if (line_.size() == 3 || line_[3] == ' ') return Status::kDone;
  if (line_[3] == '-') return Status::kMore;
  return Status::kBad;
}

}  // namespace lw::transport
