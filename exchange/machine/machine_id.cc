/*
 * Builds a 16-byte identity from the working folder's file-system facts and the computer name,
 * then hands it out inside a record or as base-32 text. ComputeMachineId gathers the two inputs
 * and passes null for one it cannot get; ComputeMachineIdFor fills the bytes. MakeMachineIdRecord
 * computes afresh on every call, while the text kept for the process is written once, by whichever
 * of it and ProcessMachineIdText gets there first.
 */
#include "exchange/machine/machine_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <new>
#include <string>

#include "exchange/machine/machine_id_layout.h"
#include "exchange/machine/volume_serial.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/values/base32.h"
#include "platform/host_names.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

void ComputeMachineIdFor(const char* folder, const char* computerName, u8 id[kMachineIdSize]) {
  for (i32 i = 0; i < kMachineIdSize; ++i) id[i] = 0;
  id[kMachineIdKindAt] = 10;
  if (folder != nullptr) {
    // O_PATH opens a folder without any access right to its contents, as the attribute-only open did.
    const int fd = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      u32 serial = 0;
      // Both lookups must succeed before anything is stored, so bytes 2-13 are either all filled
      // or all left at zero.
      if (::fstat(fd, &st) == 0 && VolumeSerialOfFd(fd, &serial)) {
        const u64 index = static_cast<u64>(st.st_ino);
        foundation::StoreU32(id + kMachineIdSerialAt, serial);
        foundation::StoreU32(id + kMachineIdIndexHighAt, static_cast<u32>(index >> 32));
        foundation::StoreU32(id + kMachineIdIndexLowAt, static_cast<u32>(index));
      }
      ::close(fd);
    }
  }
  if (computerName != nullptr) {
    u16 sum = 0;
    // The i8 cast fixes the sign whatever the platform's plain char is: bytes FF 80 add -1 and
    // -128, giving 65407 after the wrap.
    for (const char* p = computerName; *p != '\0'; ++p) sum = static_cast<u16>(sum + static_cast<i8>(*p));
    foundation::StoreU16(id + kMachineIdNameSumAt, sum);
  }
}

void ComputeMachineId(u8 id[kMachineIdSize]) {
  char folder[PATH_MAX];
  const bool haveFolder = ::getcwd(folder, sizeof folder) != nullptr;
  std::string name;
  const bool haveName = plat::ShortComputerName(&name).ok();
  ComputeMachineIdFor(haveFolder ? folder : nullptr, haveName ? name.c_str() : nullptr, id);
}

namespace {

// Shared by KeepFirst and ProcessMachineIdText. call_once also makes the finished text visible to
// other threads, which then read it without a lock.
std::once_flag g_first_once;
char g_first_text[kMachineIdTextSize + 1] = {};

void KeepFirst(const char* text) {
  std::call_once(g_first_once, [text] {
    for (i32 i = 0; i <= kMachineIdTextSize; ++i) g_first_text[i] = text[i];
  });
}

}  // namespace

records::QornLibClient* MakeMachineIdRecord() {
  auto* record = new (std::nothrow) records::QornLibClient;
  if (record == nullptr) return nullptr;
  record->StartRecord("DATS");
  record->AddLong(100, 10);
  u8 id[kMachineIdSize];
  ComputeMachineId(id);
  char text[kMachineIdTextSize + 1];
  // 128 bits at 5 bits a character need 26 characters; the extra array element takes the NUL.
  const i32 n = foundation::EncodeBase32(id, kMachineIdSize, text);
  text[n] = '\0';
  record->AddCString(113, text);
  KeepFirst(text);
  return record;
}

const char* ProcessMachineIdText() {
  std::call_once(g_first_once, [] {
    u8 id[kMachineIdSize];
    ComputeMachineId(id);
    const i32 n = foundation::EncodeBase32(id, kMachineIdSize, g_first_text);
    g_first_text[n] = '\0';
  });
  return g_first_text;
}

}  // namespace lw::exchange
