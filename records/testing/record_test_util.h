// Helpers shared by the record tests: byte vectors written as hex text, and a client's bytes.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/foundation_names.h"

namespace lw::records::rectest {

// "45 03 01 00 00 00" or with quoted ASCII runs: "74 05 03 'abc'".
inline std::vector<u8> Bytes(const std::string& text) {
  std::vector<u8> out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      size_t j = text.find('\'', i + 1);
      for (size_t k = i + 1; k < j; ++k) out.push_back(static_cast<u8>(text[k]));
      i = j + 1;
    } else {
      out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

inline std::string Hex(const u8* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string Hex(const std::vector<u8>& v) { return Hex(v.data(), v.size()); }

inline std::vector<u8> TxBytes(const QornLibClient& c) {
  return std::vector<u8>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

// The client's bytes after the 8-byte record header.
inline std::vector<u8> TxFields(const QornLibClient& c) {
  return std::vector<u8>(c.GetTxBuffer() + 8, c.GetTxBuffer() + c.GetTxLength());
}

inline u32 Le32(const u8* p) { return foundation::LoadU32(p); }

}  // namespace lw::records::rectest
