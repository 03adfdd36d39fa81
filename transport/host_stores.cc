/*
 * Keeps a host's variables in a chain of fixed-size blocks and its named objects in a linked list.
 * SetVariable takes the first free slot and FindVariable scans in the same order, which is why the
 * oldest entry of a name answers. No variable is removed before the destructor, so block pointers
 * handed out stay valid as long as the store.
 */
#include "transport/host_stores.h"

#include <cstring>

namespace lw::transport {

HostStores::~HostStores() {
  DeleteNamedObjects();
  std::unique_ptr<HostVariableBlock> rest = std::move(blocks_);
  while (rest) rest = std::move(rest->next);
}

i32 HostStores::FindVariable(const char* name, u8* value32, HostVariableBlock** block, i32* slot) {
  // Cleared before the name check, so a miss or a null name leaves null here; slot is written only
  // on a hit.
  if (block) *block = nullptr;
  if (!name) return 0;
  for (HostVariableBlock* b = blocks_.get(); b; b = b->next.get()) {
    for (i32 i = 0; i < HostVariableBlock::kSlots; ++i) {
      if (b->names[i] && std::strcmp(b->names[i].get(), name) == 0) {
        if (value32) std::memcpy(value32, b->values[i], HostVariableBlock::kValueSize);
        if (block) *block = b;
        if (slot) *slot = i;
        return 1;
      }
    }
  }
  return 0;
}

void HostStores::SetVariable(const char* name, const u8* value32) {
  if (!name) return;
  // Points at the owner of the next block, so an empty store and a full chain grow the same way.
  std::unique_ptr<HostVariableBlock>* link = &blocks_;
  for (;;) {
    if (!*link) *link = std::make_unique<HostVariableBlock>();
    HostVariableBlock* b = link->get();
    for (i32 i = 0; i < HostVariableBlock::kSlots; ++i) {
      if (b->names[i]) continue;
      const size_t n = std::strlen(name);
      b->names[i] = std::make_unique<char[]>(n + 1);
      std::memcpy(b->names[i].get(), name, n + 1);
      if (value32) {
        std::memcpy(b->values[i], value32, HostVariableBlock::kValueSize);
      } else {
        std::memset(b->values[i], 0, HostVariableBlock::kValueSize);
      }
      return;
    }
    link = &b->next;
  }
}

NamedObject* HostStores::AddNamedObject(NamedObject* object) {
  NamedObject* old = objects_;
  // A null object leaves the list as it is.
  if (!object) return old;
  object->next_ = old;
  objects_ = object;
  return old;
}

NamedObject* HostStores::FindNamed(const char* name) {
  if (!name) return nullptr;
  for (NamedObject* o = objects_; o; o = o->next_) {
    if (o->name_ == name) return o;
  }
  return nullptr;
}

void HostStores::DeleteNamedObjects() {
  while (objects_) {
    // Read before the delete, since the link lives inside the object.
    NamedObject* next = objects_->next_;
    delete objects_;
    objects_ = next;
  }
}

i32 HostStores::BlockCount() const {
  i32 n = 0;
  for (const HostVariableBlock* b = blocks_.get(); b; b = b->next.get()) ++n;
  return n;
}

}  // namespace lw::transport
