// QornLibKey: a site key, a site identifier with 2 to 4 MiB of random material, kept in key files (a
// journal holding one "DATS" record): a master file that can be carried to another computer, and an
// active file bound to the computer (and optionally to the file) it was made for.
//
// Key file fields: 101 'Q' site id; 102 mode (2 in a master); 110 valid; 111 material; 112 date written;
// 120 bound file name; 121 bound file index (high, low word); 122 bound computer name; 123 a setting
// (1024 master, 4096 new active file); 124, 127 kept numbers; 125 name; 180-199 carried into active
// copies; 190 local IPv4 address (network order); 192 kept number.
//
// Secrecy: the files are created 0600 (the sub-folder of a site 0700), the material comes from the
// kernel's generator, every buffer that held it is overwritten before it is given back, and nothing here
// writes the material (or the other fields) to a trace, a log or a rendering. The material itself lies
// in the file in the clear: a master file must be readable on another computer.
//
// Binding checks compare whole names, ASCII case ignored: a key bound to "LANE1" is not valid on "LANE10".
#pragma once

#include <string>
#include <vector>

#include "data/journal/journal_buffers.h"
#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::data {

constexpr u32 kFlowKeyPathTooLong = 612400001;  // a key folder or file path is longer than the rule allows

class QornLibKey {
 public:
  // Creation mode bits.
  static constexpr i32 kModeNewSite = 1;
  static constexpr i32 kModeActiveCopy = 2;
  static constexpr i32 kModeNoPauses = 8;  // kept for callers; material is never made with pauses
  static constexpr i32 kModeSubFolder = 16;

  static constexpr i32 kMinMaterial = 2097152;
  static constexpr i32 kMaterialSpread = 2097151;
  static constexpr i64 kMaxKeyFileSize = 16 * 1024 * 1024;
  static constexpr i32 kMaxPathLength = 259;
  // The one length rule of creating, converting and searching: the longest key file name ("Site_", four
  // words below 2^31 in decimal, ".MasterKey" or ".ActiveKey") and the longest folder, its separator
  // included, that holds it within kMaxPathLength. A site's own sub-folder counts as part of the folder.
  static constexpr i32 kMaxKeyFileName = 58;
  static constexpr i32 kMaxFolderLength = kMaxPathLength - kMaxKeyFileName;

  QornLibKey() = default;
  virtual ~QornLibKey() = default;
  QornLibKey(const QornLibKey&) = delete;
  QornLibKey& operator=(const QornLibKey&) = delete;

  // 1 when valid and holding at least 10 bytes of material.
  i32 IsValid() const { return Valid != 0 && MaterialLength >= 10 ? 1 : 0; }

  // Reads the key file (later fields win); any binding that does not match this computer or file clears
  // Valid. Starts without material or valid flag. IsValid(), or 0 when the file cannot be read.
  i32 Load(const char* path);

  // folder: where the key files go; name: a key file in that folder to start from, or null.
  // With a name the file is loaded first; a Mode set by the owner wins over the file's own field 102.
  // Mode bit 0: a new site (or new material for the loaded site): master and active files written, then
  //   the named file deleted unless it is one of the two just written.
  // Mode bit 1: an active copy of the loaded master, which must be valid; written, read back, and only
  //   then is the master deleted.
  // 1, or 0 when nothing was made (no file is deleted then; LastError says why when a path was too long or
  // the site's sub-folder was refused).
  i32 Create(const char* folder, const char* name);
  // Create in active-copy mode whatever the master says of itself (the key search's master pass).
  i32 CreateActiveCopy(const char* folder, const char* name);

  // Writes the record of ToRecord to path (owner-only, replaced whole); 1, or 0 when it could not.
  i32 Save(const char* path) const;
  // "DATS": 110 Valid, 101 SiteId, 111 material, 123 (only above 16), 192, then the retained fields.
  void ToRecord(records::QornLibClient* request) const;
  // New material of 2 MiB to 4 MiB - 1 bytes; 1, or 0 (material unchanged) when no random bytes can be had.
  i32 NewMaterial();
  // Field 192 only: its decimal value (0 for no text or a number out of range).
  void SetField(u32 id, const char* text);
  // 123: Field123; others: the 32-bit value of the field in ToRecord's record, 0 when absent.
  i32 GetNumber(u32 id) const;

  const u8* MaterialBytes() const { return MaterialLength > 0 ? material_.data() : nullptr; }
  const std::vector<u8>& RetainedRecord() const { return retained_; }

  // Test seam: called in Create after the new files are written, before they are put in place
  // (data/testing/data_test_access.h).
  using CreatePauseHook = void (*)();

  u32 SiteId[4] = {};
  i32 Field192 = 0;
  i32 Valid = 0;
  i32 MaterialLength = 0;
  i32 Field124 = 0;
  i32 Field127 = 0;
  char Name[64] = {};
  i32 Field123 = 16;
  i32 CreateCalled = 0;
  i32 Mode = 0;
  // Why the last Create refused a folder or path as too long, or the site's sub-folder (naming what stands
  // there, its owner and what to do); empty when it did not.
  std::string LastError;

 private:
  // Whether the path (a folder or a file path: what) has at most maxLength characters; sets LastError
  // and reports it when not.
  bool PathFits(const std::string& path, i32 maxLength, const char* what);
  i32 CreateWith(const char* folder, const char* name, i32 forcedMode);
  i32 CreateNewSite(const std::string& folder, const std::string& loaded, int lockFd);
  i32 CreateCopy(const std::string& folder, const std::string& loaded, int lockFd);
  void ToRecordImpl(records::QornLibClient* request, bool withMaterial) const;
  void MakeSiteId();

  mutable WipedBuffer material_;
  std::vector<u8> retained_;  // a "DATS" record of the kept fields, or empty
};

}  // namespace lw::data
