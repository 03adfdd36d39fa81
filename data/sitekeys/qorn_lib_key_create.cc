// Making site keys: a new site's master and active files, and the active copy of a carried master.
//
// No key material is ever lost on the way: new files are written under temporary names and renamed into
// place, a file is deleted only after what replaces it is in place (and, for a master, read back valid),
// a path that was just written is never deleted, and the key file a writer starts from is locked and
// re-identified before it goes, so two processes cannot both consume one master.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "data/sitekeys/key_file_io.h"
#include "data/sitekeys/machine_facts.h"
#include "data/sitekeys/qorn_lib_key.h"
#include "data/sitekeys/wiping_client.h"
#include "foundation/encoding/ascii.h"
#include "foundation/system/machine_address.h"
#include "foundation/system/rsplatform.h"
#include "exchange/diagnostics/flow_error.h"
#include "platform/clock.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

namespace {

using records::QornLibClient;

QornLibKey::CreatePauseHook g_create_pause = nullptr;

constexpr u32 kTopBitClear = 0x7FFFFFFFu;

std::string WithSeparator(const char* folder) {
  std::string f = folder ? folder : "";
  for (char& c : f) {
    if (c == '\\') c = '/';
  }
  if (!f.empty() && f.back() != '/') f.push_back('/');
  return f;
}

// The prefix, then the four words as signed numbers between separators.
std::string SiteWords(const char* prefix, char separator, const u32 id[4]) {
  char text[96];
  std::snprintf(text, sizeof text, "%s%" PRId32 "%c%" PRId32 "%c%" PRId32 "%c%" PRId32, prefix, static_cast<i32>(id[0]),
                separator, static_cast<i32>(id[1]), separator, static_cast<i32>(id[2]), separator,
                static_cast<i32>(id[3]));
  return text;
}

std::string KeyFileName(const u32 id[4], const char* kind) {
  return SiteWords("Site_", '_', id) + kind;
}

// The last four bytes of a "%x-%x-%x-%x-%x-%x" hardware address, most significant first.
bool MacWord(u32* word) {
  const char* text = foundation::GetMacAddress();
  if (!text) return false;
  u32 bytes[6] = {};
  int parts = 0;
  const char* p = text;
  while (parts < 6) {
    u32 v = 0;
    int digits = 0;
    for (; foundation::HexDigitValue(*p) >= 0 && digits < 8; ++p, ++digits) {
      v = v * 16 + static_cast<u32>(foundation::HexDigitValue(*p));
    }
    if (digits == 0) return false;
    bytes[parts++] = v & 0xFFu;
    if (parts < 6 && *p++ != '-') return false;
  }
  *word = bytes[2] << 24 | bytes[3] << 16 | bytes[4] << 8 | bytes[5];
  return true;
}

// Locks the key file a writer starts from (so that no other writer consumes it at the same time) and
// remembers which file it is. -1 when there is no such file or another writer holds it.
int LockKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Deletes the file at path only when it is still the one locked through fd.
void DeleteLocked(const std::string& path, int fd) {
  struct stat held;
  struct stat now;
  if (fd < 0 || ::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &now) != 0) return;
  if (held.st_dev != now.st_dev || held.st_ino != now.st_ino) return;
  ::unlink(path.c_str());
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void QornLibKey::MakeSiteId() {
  SiteId[0] = 16;
  const time_t now = static_cast<time_t>(plat::WallClockSeconds());
  struct tm local;
  localtime_r(&now, &local);
  u32 packed = static_cast<u32>(local.tm_year + 1900) - 31u;
  packed = packed * 16u + static_cast<u32>(local.tm_mon + 1);
  packed = packed * 32u + static_cast<u32>(local.tm_mday);
  packed = packed * 32u + static_cast<u32>(local.tm_hour);
  packed = packed * 64u + static_cast<u32>(local.tm_min);
  packed = packed * 64u + static_cast<u32>(local.tm_sec);
  SiteId[1] = packed & kTopBitClear;
  u32 mac = 0;
  SiteId[2] = (MacWord(&mac) ? mac : foundation::RSPlatform::Random32()) & kTopBitClear;
  SiteId[3] = foundation::RSPlatform::Random32() & kTopBitClear;
}

i32 QornLibKey::Create(const char* folder, const char* name) { return CreateWith(folder, name, 0); }

i32 QornLibKey::CreateActiveCopy(const char* folder, const char* name) {
  return CreateWith(folder, name, kModeActiveCopy);
}

bool QornLibKey::PathFits(const std::string& path, i32 maxLength, const char* what) {
  const size_t limit = static_cast<size_t>(maxLength);
  if (path.size() <= limit) return true;
  char text[160];
  std::snprintf(text, sizeof text, "site key %s of %zu characters is too long: key files need one of at most %zu",
                what, path.size(), limit);
  LastError = text;
  exchange::ReportFlowPoint(kFlowKeyPathTooLong);
  return false;
}

i32 QornLibKey::CreateWith(const char* folder, const char* name, i32 forcedMode) {
  CreateCalled = 1;
  LastError.clear();
  const std::string f = WithSeparator(folder);
  // The longest key file name must fit behind the folder (a site's sub-folder is checked when made).
  if (f.empty() || !PathFits(f, kMaxFolderLength, "folder")) return 0;
  std::string loaded;
  FdCloser lock{-1};
  if (name && *name) {
    if (std::strchr(name, '/') || std::strchr(name, '\\')) return 0;  // a file of this folder only
    loaded = f + name;
    if (!PathFits(loaded, kMaxPathLength, "file path")) return 0;
    lock.fd = LockKeyFile(loaded);
    // Another writer is consuming the very file this one would start from (or it cannot be written).
    if (lock.fd < 0 && ::access(loaded.c_str(), F_OK) == 0) return 0;
    const i32 ownerMode = Mode;
    Load(loaded.c_str());
    if (ownerMode != 0) Mode = ownerMode;
  }
  if (forcedMode != 0) Mode = forcedMode;
  if (Mode & kModeNewSite) return CreateNewSite(f, loaded, lock.fd);
  if (Mode & kModeActiveCopy) return CreateCopy(f, loaded, lock.fd);
  return 0;
}

i32 QornLibKey::CreateNewSite(const std::string& folder, const std::string& loaded, int lockFd) {
  if (SiteId[0] == 0 || SiteId[1] == 0 || SiteId[2] == 0 || SiteId[3] == 0) MakeSiteId();
  u32 spread = 0;
  if (!FillRandom(reinterpret_cast<u8*>(&spread), sizeof spread)) return 0;
  const i32 length = kMinMaterial + static_cast<i32>(spread & static_cast<u32>(kMaterialSpread));
  WipedBuffer material;
  if (!material.Reserve(static_cast<size_t>(length)) || !FillRandom(material.data(), static_cast<size_t>(length))) {
    return 0;
  }
  std::string target = folder;
  if (Mode & kModeSubFolder) {
    target += SiteWords("k", '-', SiteId) + "/";
    if (!PathFits(target, kMaxFolderLength, "folder") || !MakePrivateFolder(target, &LastError)) return 0;
  }
  const std::string masterPath = target + KeyFileName(SiteId, ".MasterKey");
  const std::string activePath = target + KeyFileName(SiteId, ".ActiveKey");
  // A site id loaded from a file may have words no key made here has (longer names).
  if (!PathFits(masterPath, kMaxPathLength, "file path") || !PathFits(activePath, kMaxPathLength, "file path")) return 0;

  WipingClient master;
  master->GrowTx(length + 256, 0);
  master->StartRecord("DATS");
  master->AddLong(110, 1);
  master->AddFourLongs(101, SiteId);
  master->AddString(111, material.data(), length);
  master->AddLong(102, 2);
  master->AddLong(123, 1024);
  master->AddDateTimeNow(112);
  u32 address = 0;
  if (LocalIpv4Address(&address)) master->AddLong(190, address);

  WipingClient active;
  active->GrowTx(length + 512, 0);
  active->StartRecord("DATS");
  active->AddLong(110, 1);
  active->AddFourLongs(101, SiteId);
  active->AddString(111, material.data(), length);
  std::string computer;
  if (ComputerName(&computer)) active->AddCString(122, computer.c_str());
  active->AddLong(123, 4096);
  active->AddDateTimeNow(112);
  material.Release();
  if (master->GetWriteFault() || active->GetWriteFault()) return 0;

  PendingKeyFile masterFile;
  PendingKeyFile activeFile;
  if (!masterFile.Write(masterPath, master->GetTxBuffer(), static_cast<size_t>(master->GetTxLength())) ||
      !activeFile.Write(activePath, active->GetTxBuffer(), static_cast<size_t>(active->GetTxLength()))) {
    return 0;
  }
  if (g_create_pause) g_create_pause();
  if (!masterFile.Commit() || !activeFile.Commit()) return 0;
  // Re-keying: the key started from goes, unless it was one of the files just written.
  if (!loaded.empty() && !SamePath(loaded, masterPath) && !SamePath(loaded, activePath)) {
    DeleteLocked(loaded, lockFd);
  }
  return 1;
}

i32 QornLibKey::CreateCopy(const std::string& folder, const std::string& loaded, int lockFd) {
  // Only a master that loaded valid (bound nowhere else, holding material) becomes an active key.
  if (!IsValid()) return 0;
  WipingClient active;
  active->GrowTx(MaterialLength + static_cast<i32>(retained_.size()) + 512, 0);
  active->StartRecord("DATS");
  active->AddFourLongs(101, SiteId);
  active->AddLong(110, static_cast<u32>(Valid));
  active->AddString(111, MaterialBytes(), MaterialLength);
  active->AddDateTimeNow(112);
  if (retained_.size() > 8) {
    records::FieldIterator it(records::FieldsAfterHeader(retained_.data(), retained_.data() + retained_.size()));
    records::FieldView f;
    while (it.Next(&f)) {
      if (f.id >= 180 && f.id <= 199) active->CopyField(f.id, f.span.data(), records::RangeEnd(f.span));
    }
  }
  std::string computer;
  if (ComputerName(&computer)) active->AddCString(122, computer.c_str());
  if (Field123 > 16) active->AddLong(123, static_cast<u32>(Field123 > 1024 ? 1024 : Field123));
  if (active->GetWriteFault()) return 0;

  const std::string activePath = folder + KeyFileName(SiteId, ".ActiveKey");
  if (!PathFits(activePath, kMaxPathLength, "file path")) return 0;
  PendingKeyFile file;
  if (!file.Write(activePath, active->GetTxBuffer(), static_cast<size_t>(active->GetTxLength()))) return 0;
  if (g_create_pause) g_create_pause();
  if (!file.Commit()) return 0;

  // The master goes only once its copy reads back valid, with the same material.
  QornLibKey check;
  if (!check.Load(activePath.c_str()) || check.MaterialLength != MaterialLength ||
      std::memcmp(check.MaterialBytes(), MaterialBytes(), static_cast<size_t>(MaterialLength)) != 0) {
    return 0;
  }
  if (!loaded.empty() && !SamePath(loaded, activePath)) DeleteLocked(loaded, lockFd);
  return 1;
}

}  // namespace lw::data

namespace lw::data::testing {

void SetKeyCreatePauseHook(QornLibKey::CreatePauseHook hook) { g_create_pause = hook; }

}  // namespace lw::data::testing
