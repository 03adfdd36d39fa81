/*
 * Looks a key up block by block along the chain and, when asked to add a missing one, puts it in
 * the first block with room or in a new block at the end.
 */
#include "records/tools/qorn_lib_key_table.h"

#include <cstring>
#include <new>

namespace lw::records {

QornLibKeyTable::~QornLibKeyTable() {
  // Iteratively, so a long chain cannot exhaust the stack.
  QornLibKeyTable* b = next;
  next = nullptr;
  while (b) {
    QornLibKeyTable* after = b->next;
    // With its link cleared, the deleted block's own destructor finds no chain and does not
    // recurse.
    b->next = nullptr;
    delete b;
    b = after;
  }
}

i32 QornLibKeyTable::FindOrAdd(const u8 key[kKeySize], QornLibKeyTable** block, i32* index, i32 add) {
  if (!key) return 0;
  static const u8 kZero[4] = {};
  const size_t n = std::memcmp(key + 28, kZero, 4) == 0 ? 28 : kKeySize;
  QornLibKeyTable* room = nullptr;
  QornLibKeyTable* last = this;
  for (QornLibKeyTable* b = this; b; b = b->next) {
    for (i32 i = 0; i < b->count; ++i) {
      if (std::memcmp(b->keys[i], key, n) == 0) {
        if (block) *block = b;
        if (index) *index = i;
        return 1;
      }
    }
    // The search goes on past a block with room, because the key may be stored in a later one.
    if (!room && b->count < b->capacity) room = b;
    last = b;
  }
  if (!add) return 0;
  if (!room) {
    room = new (std::nothrow) QornLibKeyTable();
    if (!room) return 0;
    last->next = room;
  }
  i32 i = room->count++;
  std::memcpy(room->keys[i], key, kKeySize);
  room->valueA[i] = room->valueB[i] = room->valueC[i] = 0;
  if (block) *block = room;
  if (index) *index = i;
  return 2;
}

}  // namespace lw::records
