/*
 * Sorts server answers by whether they can be cached, puts one on disk under its table's name and
 * clears out the versions it replaces. The write itself refuses only null or empty bytes, so
 * classifying comes first and is the caller's step. A sweep runs as the last act of a successful
 * write, and a file it cannot remove does not turn that write into a failure.
 */
#include "data/refcache/reference_cache_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "data/refcache/reference_cache_file.h"
#include "foundation/encoding/wildcard.h"
#include "records/client/qorn_lib_client.h"
#include "records/tools/record_checks.h"

namespace lw::data {

namespace {

constexpr i32 kMaxSweepEntries = 300000;
constexpr u32 kRowsField = 13;

void (*beforeRename)(const char* temporary) = nullptr;

// write may take fewer bytes than asked, so the loop goes on from where it stopped. A return of 0
// counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const u8* bytes, i32 length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, static_cast<size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<i32>(n);
  }
  return true;
}

}  // namespace

ReferenceAnswer ClassifyReferenceAnswer(const u8* bytes, i32 length) {
  if (!bytes || length < 4) return ReferenceAnswer::kUnusable;
  // Tested before the minimum size: a bare "QERR" is 4 bytes and would otherwise count as
  // unusable, not as a transport error.
  if (std::memcmp(bytes, "QERR", 4) == 0 || std::memcmp(bytes, "QOER", 4) == 0) {
    return ReferenceAnswer::kTransportError;
  }
  if (length < kMinReferenceAnswer) return ReferenceAnswer::kUnusable;
  records::QornLibClient reader;
  reader.AttachTxBuffer(const_cast<u8*>(bytes), length, 0);
  if (!IsValidRecord(reader)) return ReferenceAnswer::kUnusable;
  i32 n = 0;
  if (!reader.GetFieldData(kRowsField, &n, nullptr, 0)) return ReferenceAnswer::kUnusable;
  return ReferenceAnswer::kUsable;
}

bool WriteReferenceCacheFile(const std::string& folder, const i32 id[8], const u8* bytes, i32 length) {
  if (!bytes || length <= 0) return false;
  const std::string finalPath = ReferenceCachePath(folder, ReferenceCacheFileName(id));
  // ".part" after ".datf": the temporary never matches the version pattern, so no sweep removes it
  // while it is written and no reader takes it for a version.
  std::string temp = finalPath + ".partXXXXXX";
  // mkostemp replaces the six X's in place, so it needs a writable, terminated copy; the later
  // rename and unlink use the name it filled in.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back(0);
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file with mode 0600; 0644 lets other users' processes read it. The fsync
  // comes before the rename so that the final name does not reach disk ahead of the data.
  bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, bytes, length) && fsync(fd) == 0;
  // close stands first so that the descriptor is released even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  if (ok && beforeRename) beforeRename(name.data());
  if (ok) ok = rename(name.data(), finalPath.c_str()) == 0;
  if (!ok) {
    unlink(name.data());
    return false;
  }
  SweepOlderReferenceVersions(folder, id);
  return true;
}

i32 SweepOlderReferenceVersions(const std::string& folder, const i32 id[8]) {
  const std::string pattern = ReferenceCacheVersionPattern(id);
  const std::string current = ReferenceCacheFileName(id);
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return 0;
  i32 removed = 0;
  i32 seen = 0;
  while (const dirent* e = readdir(dir)) {
    if (++seen > kMaxSweepEntries) break;
    const std::string name = e->d_name;
    // The pattern matches the current version too, so that name is skipped explicitly.
    if (name == current || !foundation::MatchWildcard(pattern, name, foundation::LetterCase::kExact)) continue;
    if (unlink(ReferenceCachePath(folder, name).c_str()) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

// Declared in data/testing/data_test_access.h; nothing of the product calls it.
namespace testing {
void SetBeforeRenameHook(void (*hook)(const char* temporary)) { beforeRename = hook; }
}  // namespace testing

}  // namespace lw::data
