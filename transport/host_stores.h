// What the data side remembers per host: variables (a name mapped to a 32-byte value and a state word
// whose bits belong to the callers) in blocks of 44 slots, and named objects (newest first; the host
// owns them and deletes them through their virtual destructor).
//
// Storing a name again adds a second slot; lookups keep returning the first, so a value is never
// changed behind a caller's back.
//
// Thread safety: none of its own; the host guards its stores with one lock.
#pragma once

#include <memory>
#include <string>

#include "platform/types.h"

namespace lw::transport {

struct HostVariableBlock {
  static constexpr i32 kSlots = 44;
  static constexpr i32 kValueSize = 32;
  std::unique_ptr<HostVariableBlock> next;
  std::unique_ptr<char[]> names[kSlots];  // null: a free slot
  u8 values[kSlots][kValueSize];          // not cleared in a new block
  u32 states[kSlots] = {};
};

class NamedObject {
 public:
  explicit NamedObject(const char* name) : name_(name ? name : "") {}
  virtual ~NamedObject() = default;
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;
  const std::string& name() const { return name_; }
  NamedObject* next() const { return next_; }

 private:
  friend class HostStores;
  std::string name_;
  NamedObject* next_ = nullptr;
};

class HostStores {
 public:
  HostStores() = default;
  ~HostStores();
  HostStores(const HostStores&) = delete;
  HostStores& operator=(const HostStores&) = delete;

  // 1 when found: the value is copied into value32 (when given), block and slot name the slot.
  i32 FindVariable(const char* name, u8* value32, HostVariableBlock** block, i32* slot);
  void SetVariable(const char* name, const u8* value32);
  // Puts object first (the host owns it from now on) and returns the object that was first.
  NamedObject* AddNamedObject(NamedObject* object);
  // The newest object of that exact name, or null.
  NamedObject* FindNamed(const char* name);
  void DeleteNamedObjects();
  i32 BlockCount() const;

 private:
  std::unique_ptr<HostVariableBlock> blocks_;
  NamedObject* objects_ = nullptr;
};

}  // namespace lw::transport
