// Helpers of the exchange periphery tests: the fields of a record as (number, name, value text) rows, a
// private temporary folder, and removal of this process's named segments at the end of a test program.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"

namespace lw::exchange::testing_util {

struct FieldRow {
  u32 id;
  std::string name;
  std::string text;
  u8 type;
  bool operator==(const FieldRow& o) const { return id == o.id && name == o.name && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& os, const FieldRow& r) {
  return os << "{" << r.id << " " << r.name << " '" << r.text << "'}";
}

// The fields of a record (the whole record, header included); embedded records show as id -1 and
// their tag as text.
inline std::vector<FieldRow> Fields(const u8* record, i32 length) {
  std::vector<FieldRow> rows;
  if (length < 8) return rows;
  records::QornLibClientDecoder d(record, length);
  while (d.Next()) {
    FieldRow r{d.GetId(), d.GetName().GetText(), "", d.GetType()};
    if (d.GetType() == '+') {
      r.text = std::string(reinterpret_cast<const char*>(d.GetData()), 4);
    } else {
      r.text = d.GetText().GetText();
    }
    rows.push_back(r);
  }
  return rows;
}
inline std::vector<FieldRow> Fields(records::QornLibClient& c) { return Fields(c.GetTxBuffer(), c.GetTxLength()); }

inline std::string Tag(records::QornLibClient& c) {
  return c.GetTxLength() >= 4 ? std::string(reinterpret_cast<const char*>(c.GetTxBuffer()), 4) : "";
}

// The embedded records of a record, each as its own bytes.
inline std::vector<std::vector<u8>> Embedded(const u8* record, i32 length) {
  std::vector<std::vector<u8>> out;
  if (length < 8) return out;
  records::QornLibClientDecoder d(record, length);
  while (d.Next()) {
    if (d.GetType() == '+') out.emplace_back(d.GetData(), d.GetData() + d.GetLength());
  }
  return out;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lw_exch_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes this process's slot table and the named segments given, when the test program ends.
class SegmentCleanup : public ::testing::Environment {
 public:
  explicit SegmentCleanup(std::vector<std::string> names) : names_(std::move(names)) {}
  void TearDown() override {
    char name[96];
    foundation::JovpIndex::GlobalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
    foundation::JovpIndex::LocalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
    for (const std::string& n : names_) (void)plat::SharedMemory::Unlink(n);
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace lw::exchange::testing_util
