/*
 * Writes a symbol's readable name into the caller's buffer: the demangler feeds pieces to a
 * bounded append, with a plain copy when demangling fails.
 */
#include "exchange/stack/internal/demangle.h"

#include <cstring>

// libiberty.h declares basename itself, which clashes with the C++ declaration of <cstring>.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

namespace lw::exchange::internal {

namespace {

struct Sink {
  char* out;
  size_t capacity;  // including the NUL
  size_t used;
};

void Append(const char* piece, size_t length, void* opaque) {
  auto* sink = static_cast<Sink*>(opaque);
  // One byte is kept for the NUL: capacity 8 with 5 used leaves room for 2.
  const size_t room = sink->capacity - 1 - sink->used;
  const size_t n = length < room ? length : room;
  std::memcpy(sink->out + sink->used, piece, n);
  sink->used += n;
  sink->out[sink->used] = 0;
}

}  // namespace

void DemangleSymbol(const char* symbol, char* out, size_t capacity) {
  if (capacity == 0) return;
  out[0] = 0;
  if (symbol == nullptr) return;
  Sink sink{out, capacity, 0};
  if (symbol[0] == '_' && symbol[1] == 'Z' &&
      cplus_demangle_v3_callback(symbol, DMGL_PARAMS | DMGL_ANSI, &Append, &sink) != 0) {
    return;
  }
  // A failed demangling may already have appended pieces, so the copy starts over.
  sink.used = 0;
  out[0] = 0;
  Append(symbol, std::strlen(symbol), &sink);
}

}  // namespace lw::exchange::internal
