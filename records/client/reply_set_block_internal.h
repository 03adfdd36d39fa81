// The block of row sets a reply-set table keeps from reply to reply (reply_set_table.h), and whether its
// map of given sets was ever used: for the table's own file, and for the client's, which makes and ends a
// table with every client.
#pragma once

#include <new>

#include "platform/types.h"
#include "records/client/qorn_lib_reply_set.h"

namespace lw::records::internal {

// The block's sets start on a cache line each: a read of a row touches one line of its set.
constexpr std::align_val_t kReplySetBlockAlignment{64};

inline QornLibReplySet* NewReplySetBlock(i32 sets) {
  void* room = ::operator new(sizeof(QornLibReplySet) * static_cast<size_t>(sets), kReplySetBlockAlignment, std::nothrow);
  if (!room) return nullptr;
  QornLibReplySet* block = static_cast<QornLibReplySet*>(room);
  for (i32 i = 0; i < sets; ++i) new (block + i) QornLibReplySet;
  return block;
}

inline void DeleteReplySetBlock(QornLibReplySet* block, i32 sets) {
  if (!block) return;
  for (i32 i = 0; i < sets; ++i) block[i].~QornLibReplySet();
  ::operator delete(block, kReplySetBlockAlignment);
}

// Whether the map was never given a set: it holds no element and no buckets of its own. The library's
// empty map then owns no memory, and ending it would only clear a bucket that nobody reads again. (With
// another library every map is ended as usual.)
template <class Map>
bool NeverUsedSetMap(const Map& sets) {
#if defined(__GLIBCXX__)
  return sets.empty() && sets.bucket_count() == 1;
#else
  (void)sets;
  return false;
#endif
}

}  // namespace lw::records::internal
