// QornLibKeyTable: a chain of blocks of 20 32-byte keys, each key with three values of its owner's.
// A key whose last four bytes are zero is looked up by its first 28 bytes only, so it matches a stored
// key with the same first 28 bytes whatever that key's last four bytes are.
//
// Thread safety: none; a table belongs to one thread at a time.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibKeyTable {
 public:
  static constexpr i32 kKeysPerBlock = 20;
  static constexpr i32 kKeySize = 32;

  i32 count = 0;
  i32 capacity = kKeysPerBlock;
  QornLibKeyTable* next = nullptr;  // further blocks, owned by the first
  u8 keys[kKeysPerBlock][kKeySize] = {};
  u32 valueA[kKeysPerBlock] = {};
  u32 valueB[kKeysPerBlock] = {};
  u32 valueC[kKeysPerBlock] = {};

  QornLibKeyTable() = default;
  ~QornLibKeyTable();
  QornLibKeyTable(const QornLibKeyTable&) = delete;
  QornLibKeyTable& operator=(const QornLibKeyTable&) = delete;

  // Looks the key up from this (first) block on: 1 found, 2 added (add != 0; a new block is chained
  // when every block is full), 0 not found or no block could be had. *block and *index name the entry.
  i32 FindOrAdd(const u8 key[kKeySize], QornLibKeyTable** block, i32* index, i32 add);
};

}  // namespace lw::records
