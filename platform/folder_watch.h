// A cheap look whether a folder held open, or the folder above it, changed since a check found them
// sound: new rights, owner or group, or a move. One read of a notification descriptor answers, where
// looking at both paths again walks each from the root.
//
// The watch is tied to the objects, not to their paths: a folder removed while a descriptor holds it
// open shows no change, nor do folders that a folder above them moved along. A forked child never
// trusts a watch it inherited (the parent may take its events).
//
// Thread-compatible: one owner at a time.
#pragma once

#include "platform/types.h"
#include "platform/unique_fd.h"

namespace plat {

class FolderWatch {
 public:
  // Watches the folder open at dirfd and the folder above it. false when no watch could be set (no
  // notification descriptors left, /proc not there, ...): then MayHaveChanged always answers true.
  bool Start(int dirfd);
  // Whether either folder may have changed since Start: a change was seen (and is now taken), the watch
  // failed or was never set, or this is a forked child.
  bool MayHaveChanged();

 private:
  UniqueFd fd_;
  u32 pid_ = 0;
};

}  // namespace plat
