// The sole owner of a file descriptor: closes it when destroyed, so that no error path can leak it.
// Move-only; thread-compatible (one owner, one thread at a time).
#pragma once

namespace plat {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; -1 (or any negative value) holds nothing.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { Reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, still owned here; -1 when none.
  int Get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it: the caller owns it now. -1 when none was held.
  [[nodiscard]] int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held (if any) and takes `fd` instead. Taking the descriptor already held is a
  // bug of the caller (it would be closed under us).
  void Reset(int fd = -1);

  // Closes now and says whether close succeeded, for writers that must know their data reached the file
  // (a delayed write error surfaces at close). The descriptor is gone either way; true when none was held.
  [[nodiscard]] bool Close();

 private:
  int fd_ = -1;
};

}  // namespace plat
