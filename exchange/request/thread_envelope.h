// The envelope record a thread writes its requests or replies in, kept from one to the next: a record
// made and destroyed for each costs more than clearing one. An envelope written while another is being
// written on the same thread (a nested request, a reply posted from a part hook) gets a record of its own,
// as does one written while the thread ends, once its kept record is gone; a kept record that grew to
// kKeepBelow (a large record embedded) is let go after its use.
//
// Thread safety: an object belongs to the thread that made it, for the span of one envelope.
#pragma once

#include <memory>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

class ThreadEnvelope {
 public:
  static constexpr i32 kKeepBelow = 64 << 10;

  // An empty record: the thread's kept one, cleared, else one of its own.
  ThreadEnvelope();
  ~ThreadEnvelope();
  ThreadEnvelope(const ThreadEnvelope&) = delete;
  ThreadEnvelope& operator=(const ThreadEnvelope&) = delete;

  records::QornLibClient& get() { return *env_; }

 private:
  struct Slot;

  Slot* kept_ = nullptr;  // the thread's slot while this object holds it
  std::unique_ptr<records::QornLibClient> own_;
  records::QornLibClient* env_ = nullptr;
};

}  // namespace lw::exchange
