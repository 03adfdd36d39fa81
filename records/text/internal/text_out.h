// An appending writer over a standard string for the renderers' hot loops: the string's spare capacity
// is opened up once, pieces are written through a plain pointer, and the string is cut back to what was
// written when the writer goes. Writing a piece costs one compare and a copy, where each append of the
// string itself is a call that checks and may move.
//
// While a writer is open the string's size counts the opened room too: read it through the writer
// (data, size), and open at most one writer over a string at a time.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace lw::records::internal {

class TextOut {
 public:
  explicit TextOut(std::string* s) : s_(s) {
    // The room opened is zero-filled by the string: open a first piece of the spare capacity, not all
    // of it (a string reused for many texts may hold far more than one needs); Grow opens more.
    const size_t used = s->size();
    const size_t room = s->capacity() - used < kFirstRoom ? s->capacity() - used : kFirstRoom;
    s->resize(used + (room > 16 ? room : 16));
    Rebase(used);
  }
  ~TextOut() { s_->resize(size()); }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  size_t size() const { return static_cast<size_t>(p_ - base_); }
  const char* data() const { return base_; }
  // Cuts the text back to n bytes (n at most size()).
  void resize(size_t n) { p_ = base_ + n; }

  // Room for n more bytes at the returned position; Commit hands back where the writing ended.
  [[gnu::always_inline]] char* Reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
    return p_;
  }
  void Commit(char* at) { p_ = at; }

  [[gnu::always_inline]] void push_back(char c) {
    if (p_ == end_) Grow(1);
    *p_++ = c;
  }
  [[gnu::always_inline]] void append(const char* d, size_t n) {
    char* w = Reserve(n);
    std::memcpy(w, d, n);
    p_ = w + n;
  }
  [[gnu::always_inline]] void append(const char* text) { append(text, std::strlen(text)); }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void append(size_t n, char c) {
    char* w = Reserve(n);
    std::memset(w, c, n);
    p_ = w + n;
  }

 private:
  static constexpr size_t kFirstRoom = 4096;

  // The room opened doubles, but by kMaxStep at most: the string zero-fills what it opens, and a step
  // that small is written while its bytes are still in the cache. The string's own growth (doubling its
  // capacity) keeps its copies few all the same.
  static constexpr size_t kMaxStep = 16 * 1024;
  [[gnu::noinline]] void Grow(size_t n) {
    const size_t used = size();
    const size_t want = used + n;
    const size_t opened = s_->size();
    const size_t next = opened + (opened < kMaxStep ? opened : kMaxStep);
    s_->resize(want > next ? want : next);
    Rebase(used);
  }
  void Rebase(size_t used) {
    base_ = s_->data();
    p_ = base_ + used;
    end_ = base_ + s_->size();
  }

  std::string* s_;
  char* base_ = nullptr;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace lw::records::internal
