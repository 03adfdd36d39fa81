#include "exchange/request/thread_envelope.h"

namespace lw::exchange {
namespace {

// Set when this thread's slot has been destroyed (the thread is ending): later envelopes make their own.
thread_local bool t_slot_gone = false;

}  // namespace

struct ThreadEnvelope::Slot {
  std::unique_ptr<records::QornLibClient> env;
  bool busy = false;
  ~Slot() { t_slot_gone = true; }
};

ThreadEnvelope::ThreadEnvelope() {
  if (!t_slot_gone) {
    thread_local Slot slot;
    if (!slot.busy) {
      slot.busy = true;
      kept_ = &slot;
      if (slot.env == nullptr) {
        slot.env = std::make_unique<records::QornLibClient>();
      } else {
        slot.env->Clear();
      }
      env_ = slot.env.get();
      return;
    }
  }
  own_ = std::make_unique<records::QornLibClient>();
  env_ = own_.get();
}

ThreadEnvelope::~ThreadEnvelope() {
  if (kept_ == nullptr) return;
  if (kept_->env->GetTxLength() >= kKeepBelow) kept_->env.reset();
  kept_->busy = false;
}

}  // namespace lw::exchange
