// Journals of keyed records for the query tests and the fuzz target.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "data/journal/journal_test_support.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data::query_test {

constexpr u32 kTextKey = 101;    // 't' text key
constexpr u32 kNumberKey = 102;  // 'E' number key

// A "DATI" record: kind in field 11 (0: none), the text key, the number key (0: none), then the values.
inline std::vector<u8> Rec(char kind, const std::string& key, i32 number,
                           std::initializer_list<std::pair<u32, i32>> values) {
  records::QornLibClient c;
  c.StartRecord("DATI");
  if (kind) c.AddByte(11, static_cast<u8>(kind));
  if (!key.empty()) c.AddString(kTextKey, reinterpret_cast<const u8*>(key.data()), static_cast<i32>(key.size()));
  if (number) c.AddLong(kNumberKey, static_cast<u32>(number));
  for (const auto& [id, v] : values) c.AddLong(id, static_cast<u32>(v));
  return journal_test::TxBytes(c);
}

inline std::vector<u8> Join(const std::vector<std::vector<u8>>& records) {
  std::vector<u8> all;
  for (const auto& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}

// "ARAY" with each record embedded.
inline std::vector<u8> Aray(const std::vector<std::vector<u8>>& records) {
  records::QornLibClient c;
  c.StartRecord("ARAY");
  for (const auto& r : records) c.EmbedRecordBytes(r.data(), static_cast<i32>(r.size()));
  return journal_test::TxBytes(c);
}

}  // namespace lw::data::query_test
