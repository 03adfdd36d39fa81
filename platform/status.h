// A small result value for platform/ and new internal interfaces: ok, or a failure with the OS error
// number and a text (the file or object name travels in the text). Cheap to copy; thread-compatible.
#pragma once

#include <string>
#include <utility>

namespace plat {

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok

  static Status Ok() { return Status(); }
  // A failure that came from the OS: `err` is the errno value, `what` names the call and its object.
  static Status FromErrno(int err, std::string what) { return Status(err == 0 ? -1 : err, std::move(what)); }
  // A failure of our own making (bad input, wrong state): no OS error behind it.
  static Status Error(std::string what) { return Status(-1, std::move(what)); }

  bool ok() const { return code_ == 0; }
  explicit operator bool() const { return ok(); }
  // The errno value of an OS failure, -1 for a failure of our own, 0 when ok.
  int os_error() const { return code_; }
  const std::string& message() const { return message_; }
  std::string ToString() const;

 private:
  Status(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code_ = 0;
  std::string message_;
};

// errno after a failed call, as a Status naming the call and its object: the one place errno becomes ours.
Status ErrnoStatus(const std::string& what);

}  // namespace plat
