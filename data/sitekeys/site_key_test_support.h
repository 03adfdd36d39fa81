// Test helpers for site keys: the fields of a key file in order, and key files written by hand.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "data/journal/journal_test_support.h"
#include "records/codec/field_iterator.h"

namespace lw::data::key_test {

struct KeyField {
  u32 id;
  u8 type;
  std::vector<u8> value;
};

// The fields of every record of the file, in order.
inline std::vector<KeyField> FieldsOf(const std::string& path) {
  const std::vector<u8> bytes = journal_test::ReadFileBytes(path);
  std::vector<KeyField> out;
  size_t p = 0;
  while (p + 8 <= bytes.size()) {
    const u32 length = foundation::LoadU32(bytes.data() + p + 4);
    if (length < 8 || p + length > bytes.size()) break;
    records::FieldIterator it(bytes.data() + p + 8, bytes.data() + p + length);
    records::FieldView f;
    while (it.Next(&f)) out.push_back(KeyField{f.id, f.type, std::vector<u8>(f.data, f.data + f.length)});
    p += length;
  }
  return out;
}

inline std::vector<u32> IdsOf(const std::vector<KeyField>& fields) {
  std::vector<u32> ids;
  for (const KeyField& f : fields) ids.push_back(f.id);
  return ids;
}

inline const KeyField* Find(const std::vector<KeyField>& fields, u32 id) {
  for (const KeyField& f : fields) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

inline u32 ModeBits(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

inline std::string HostName() {
  char buffer[256] = {};
  ::gethostname(buffer, sizeof buffer - 1);
  return buffer;
}

}  // namespace lw::data::key_test
