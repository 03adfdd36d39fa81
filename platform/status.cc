/*
 * Turns a Status into text for people, adding the system's error description only when the code is
 * positive.
 */
#include "platform/status.h"

#include <cerrno>
#include <cstring>

namespace plat {

std::string Status::ToString() const {
  if (ok()) return "ok";
  if (code_ > 0) return message_ + ": " + std::strerror(code_);
  return message_;
}

Status ErrnoStatus(const std::string& what) { return Status::FromErrno(errno, what); }

}  // namespace plat
