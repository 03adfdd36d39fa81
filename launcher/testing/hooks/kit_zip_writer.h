// Kits for tests and benchmarks, written with the zip library's own writer so that names, modes, sizes
// and checksums can be made exactly as a hostile or broken kit would carry them.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/types.h"

namespace lwtest {

struct KitEntry {
  std::string name;
  std::string data;
  unsigned made_by = 0;       // 3: made on Unix, with `unix_mode` in the external attributes
  unsigned unix_mode = 0;
  bool stored_raw = false;    // written as given, with `declared_size` and `crc` below
  u64 declared_size = 0;
  u32 crc_xor = 0;  // flips bits of the true checksum
};

inline bool WriteKit(const std::string& path, const std::vector<KitEntry>& entries) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) return false;
  bool ok = true;
  for (const KitEntry& e : entries) {
    zip_fileinfo info{};
    info.external_fa = static_cast<uLong>(e.unix_mode) << 16;
    const bool zip64 = e.declared_size > 0xffffffffull;
    const int method = e.stored_raw ? 0 : Z_DEFLATED;
    const int level = e.stored_raw ? 0 : Z_DEFAULT_COMPRESSION;
    if (zipOpenNewFileInZip4_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level,
                                e.stored_raw ? 1 : 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                                (e.made_by << 8) | 20, 0, zip64 ? 1 : 0) != ZIP_OK) {
      ok = false;
      break;
    }
    if (!e.data.empty() && zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK) {
      ok = false;
    }
    if (e.stored_raw) {
      uLong crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
      u64 size = e.declared_size != 0 ? e.declared_size : e.data.size();
      if (zipCloseFileInZipRaw64(zf, size, crc ^ e.crc_xor) != ZIP_OK) ok = false;
    } else if (zipCloseFileInZip(zf) != ZIP_OK) {
      ok = false;
    }
  }
  if (zipClose(zf, nullptr) != ZIP_OK) ok = false;
  return ok;
}

}  // namespace lwtest
