// Key files on disk: random material from the kernel, and files written whole with owner-only access,
// made durable and put in place by rename, so that a reader (or a writer killed half-way) never sees a
// half-written key file under its real name.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::data {

// n random bytes from the process clock (platform/clock.h), which in production is the kernel's generator:
// key material is never made from anything weaker. Always true: the real clock ends the process rather
// than hand out weaker bytes.
bool FillRandom(u8* dst, size_t n);

// A key file being written: the bytes go to a temporary file beside the target (mode 0600, created
// exclusively, links not followed) and are synced; Commit renames it into place and syncs the folder.
// A PendingKeyFile that is not committed removes its temporary file.
class PendingKeyFile {
 public:
  PendingKeyFile() = default;
  ~PendingKeyFile() { Abandon(); }
  PendingKeyFile(const PendingKeyFile&) = delete;
  PendingKeyFile& operator=(const PendingKeyFile&) = delete;

  bool Write(const std::string& target, const u8* data, size_t n);
  bool Commit();
  void Abandon();

 private:
  std::string target_;
  std::string temporary_;
};

// Makes the folder with mode 0700 when missing; true when it is (now) a real folder of ours that nobody
// else may enter. Otherwise the reason (naming what stands there, its owner when it is not ours, and what
// to do) goes to standard error and to `why`.
bool MakePrivateFolder(const std::string& folder, std::string* why);
// The same without the reason (the library's 2.0 interface).
bool MakePrivateFolder(const std::string& folder);

// Whether two paths name the same file once links and "." / ".." are resolved.
bool SamePath(const std::string& a, const std::string& b);

}  // namespace lw::data
