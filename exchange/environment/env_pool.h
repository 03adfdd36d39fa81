// The environment pool: one machine-wide shared table with a slot per environment number, so that any
// exchange process finds an environment's setting, flags, record and names without walking the member
// ring. The first process to open it sizes it from its own `zun.ctl`; later ones use it as created
// (the count always comes from the pool's header).
//
// Everything in the pool can be written by any process of the exchange: every offset and length read
// from it is bounded by the mapping before use. Writers (StoreEnvironment, AddName) run under the
// member ring's lock, which serialises them between processes; readers go without a lock.
#pragma once

#include <string>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

// A pool image: the mapping's first byte and its length.
struct EnvPoolView {
  u8* base = nullptr;
  size_t bytes = 0;
  bool valid() const { return base != nullptr; }
};

// Maps the pool once per process (the process's slot table keeps it for the other modules): creates it
// when it does not exist, sized by `zun.ctl` in the current folder. A pool of another version, or one
// whose creator never finished (after a wait of up to 1 s), leaves the process without a pool.
void OpenEnvPool();
i32 EnsureEnvPool();
// The process's pool (invalid when none).
EnvPoolView CurrentEnvPool();

// The slot of environment `number`, or null.
u8* FindEnvSlot(i32 number);
// Keeps an environment entry that has just been registered: its slot (taken when new), setting, flags
// and the record itself when shorter than 4096 bytes. Numbers below 1 are never stored.
void StoreEnvironment(records::QornLibClient& entry);

class EnvPoolSlotRef {
 public:
  explicit EnvPoolSlotRef(u8* slot) : slot_(slot) {}
  // 1 listed, 0 not listed, -1 not listed and the slot's name filter is not complete.
  i32 LookupName(const char* name) const;
  // Adds the name to the slot's name list unless listed or the list would reach 8192 bytes.
  void AddName(const char* name);
  // How many times a name list was read (a test sees that a complete filter spares the read).
  static u64 ListReads();

 private:
  u8* slot_;
};

// The name's filter bit: 1 << ((sum of its bytes as signed 8-bit values) rem 31, masked with 31).
u32 NameBit(const char* name);

namespace internal {
// The pool functions over any image (the fuzz target runs them on hostile bytes).
u8* FindSlotIn(const EnvPoolView& pool, i32 number);
void StoreIn(const EnvPoolView& pool, records::QornLibClient& entry);
// Lays out a zeroed image for `count` environments.
void LayOutPool(u8* base, u32 count);
// Opens the pool with the count of the control file at `ctl_path`, under `name` (then `local_name`).
void OpenEnvPoolAt(const char* ctl_path, const std::string& name, const std::string& local_name);
}  // namespace internal

}  // namespace lw::exchange
