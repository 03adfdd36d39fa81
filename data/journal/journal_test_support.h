// Test helpers for journals: a private temporary folder, a builder of journals with known record
// offsets, and the byte-level tools the damage tests use.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/journal/qorn_lib_file_dati.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data::journal_test {

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/lw-journal-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    path_ = made ? made : "";
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<u8> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::vector<u8>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<u8> TxBytes(const records::QornLibClient& c) {
  return std::vector<u8>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

// A "DATI" record of exactly `size` bytes (at least 8): sequence number (field 100), kind 'I' (11) and
// name (8) when there is room, filled up to the size with bytes that never read as a header.
inline std::vector<u8> MakeRecord(i32 seq, i32 size) {
  std::vector<u8> r;
  records::QornLibClient c;
  c.StartRecord("DATI");
  if (size >= 40) {
    c.AddByte(11, 'I');
    c.AddCString(8, ("r" + std::to_string(seq)).c_str());
    c.AddLong(100, static_cast<u32>(seq));
  }
  r = TxBytes(c);
  const i32 room = size - static_cast<i32>(r.size());
  if (room >= 6 + 1) {
    // 's' field 200 of filler; its length word is set so the record is exactly `size` long.
    const i32 n = room - 6;
    r.push_back('s');
    r.push_back(200);
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<u8>((static_cast<u32>(n) >> (8 * i)) & 0xFF));
    r.insert(r.end(), static_cast<size_t>(n), 0xEE);
  } else {
    r.insert(r.end(), static_cast<size_t>(room), 0xEE);
  }
  const u32 len = static_cast<u32>(r.size());
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<u8>((len >> (8 * i)) & 0xFF);
  return r;
}

// Records laid out back to back, with the offset of each.
struct JournalImage {
  std::vector<std::vector<u8>> records;
  std::vector<size_t> offsets;
  std::vector<u8> bytes;

  void Add(std::vector<u8> record) {
    offsets.push_back(bytes.size());
    bytes.insert(bytes.end(), record.begin(), record.end());
    records.push_back(std::move(record));
  }
};

inline JournalImage BuildJournal(const std::vector<i32>& sizes) {
  JournalImage image;
  for (size_t i = 0; i < sizes.size(); ++i) image.Add(MakeRecord(static_cast<i32>(i), sizes[i]));
  return image;
}

// Every record ReadNext delivers, with its start.
struct Delivered {
  std::vector<std::vector<u8>> records;
  std::vector<i64> starts;
};

inline Delivered ReadAllRecords(QornLibFileDATI* journal, i32 skipDeleted) {
  Delivered d;
  records::QornLibClient request;
  i64 start = 0;
  while (journal->ReadNext(&request, skipDeleted, &start) && d.records.size() < 100000) {
    d.records.push_back(TxBytes(request));
    d.starts.push_back(start);
  }
  return d;
}

}  // namespace lw::data::journal_test

namespace lw::data::journal_test {

// The size of the test record with a sequence number: 40 bytes to 64 KiB, spread by a hash.
inline i32 SizeForSequence(i32 seq) {
  u32 h = static_cast<u32>(seq) * 2654435761u;
  h ^= h >> 15;
  return 40 + static_cast<i32>(h % (65536 - 40));
}

inline std::vector<u8> SequenceRecord(i32 seq) { return MakeRecord(seq, SizeForSequence(seq)); }

}  // namespace lw::data::journal_test
