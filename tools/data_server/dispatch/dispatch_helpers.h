// Small pieces the fixture's answers share: an SQLite statement with bound values, request field
// readers (bounded by the record's own length), and the record and compact-value writers of answers.
#pragma once

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/encoding/little_endian.h"
#include "records/client/definition_record.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"

namespace lw::data_server::internal {

// Owns one prepared statement, so the connection must stay open as long as the object lives.
// Parameters count from 1 and result columns from 0. Int, IsNull and Text read the current row, so
// they belong after a Step() that returned true.
class Statement {
 public:
  // A failed prepare leaves s_ null, which ok() reports; Bind then does nothing and Step returns
  // false.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  Statement(sqlite3* db, const std::string& sql) : Statement(db, sql.c_str()) {}
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  Statement& Bind(int i, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary string may be passed.
    if (s_) sqlite3_bind_text(s_, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int value) {
    if (s_) sqlite3_bind_int(s_, i, value);
    return *this;
  }
  // False stands for the end of the rows and for an error alike.
  bool Step() { return s_ && sqlite3_step(s_) == SQLITE_ROW; }
  int Int(int i) { return sqlite3_column_int(s_, i); }
  bool IsNull(int i) { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  std::string Text(int i) {
    // The text is fetched before its length because the fetch may convert the value, and
    // sqlite3_column_bytes then counts the converted bytes. NULL gives an empty string; IsNull
    // tells the two apart.
    const unsigned char* t = sqlite3_column_text(s_, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, i))) : "";
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

inline std::vector<unsigned char> Bytes(const records::QornLibClient& c) {
  return std::vector<unsigned char>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

// Gives a record without fields: four tag characters, then 8 as a little-endian 32-bit number,
// equal to the size of the whole record. Exactly four characters are read, so the tag needs no
// terminator.
inline std::vector<unsigned char> Bare(const char tag[4]) {
  return {static_cast<unsigned char>(tag[0]), static_cast<unsigned char>(tag[1]), static_cast<unsigned char>(tag[2]),
          static_cast<unsigned char>(tag[3]), 8, 0, 0, 0};
}

inline records::ByteRange RequestFields(const std::vector<unsigned char>& request) {
  return records::DefinitionRecordFields(request.data(), static_cast<i32>(request.size()));
}

inline bool TextField(const std::vector<unsigned char>& request, u32 id, std::string* out) {
  records::FieldView f;
  // Only types 's' and 't' count as text. On false, out keeps its old value.
  if (!records::FindField(RequestFields(request), id, &f) || (f.type != 's' && f.type != 't')) return false;
  out->assign(reinterpret_cast<const char*>(f.data), static_cast<size_t>(f.length));
  return true;
}

// False means only that the field is absent: its type is not tested here but handed to
// FieldToLong.
inline bool IntField(const std::vector<unsigned char>& request, u32 id, i32* out) {
  records::FieldView f;
  if (!records::FindField(RequestFields(request), id, &f)) return false;
  *out = records::QornLibClient::FieldToLong(f.data, f.length, f.type);
  return true;
}

inline bool IdField(const std::vector<unsigned char>& request, u32 id, i32 words[8]) {
  records::FieldView f;
  // Eight words of four bytes need exactly 32; word 3, for instance, comes from bytes 12 to 15.
  if (!records::FindField(RequestFields(request), id, &f) || f.length != 32) return false;
  for (int i = 0; i < 8; ++i) words[i] = foundation::LoadI32(f.data + 4 * i);
  return true;
}

inline void AddText(records::QornLibClient* c, u32 id, const std::string& text) {
  c->AddString(id, reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()));
}

// One value as a compact value: 0 null, 4 i32, 16 double, 32 u32 length and text, 33 empty text.
inline void AppendCompact(sqlite3_stmt* s, int column, std::string* out) {
  auto put = [out](const void* data, size_t n) { out->append(static_cast<const char*>(data), n); };
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_NULL:
      out->push_back(0);
      return;
    case SQLITE_INTEGER: {
      const sqlite3_int64 v = sqlite3_column_int64(s, column);
      // -2 goes out as 4, then FE FF FF FF. 3000000000 is above INT32_MAX, so it falls through and
      // is sent as a double, which holds every integer exactly only up to 2^53.
      if (v >= INT32_MIN && v <= INT32_MAX) {
        u8 bytes[5] = {4};
        foundation::StoreU32(bytes + 1, static_cast<u32>(static_cast<i32>(v)));
        put(bytes, 5);
        return;
      }
      [[fallthrough]];
    }
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(s, column);
      out->push_back(16);
      put(&d, 8);
      return;
    }
    // Takes blobs as well as text. "abc" becomes 32, then 3 0 0 0, then the three letters.
    default: {
      const unsigned char* text = sqlite3_column_text(s, column);
      const u32 n = static_cast<u32>(sqlite3_column_bytes(s, column));
      if (n == 0) {
        out->push_back(33);
        return;
      }
      u8 bytes[5] = {32};
      foundation::StoreU32(bytes + 1, n);
      put(bytes, 5);
      put(text, n);
    }
  }
}

// One value in the column-file markers a "DATC" collection holds: FD null, 13/14/15 the integers 0, 1,
// -1, 01 / 02 / 04 other integers, 10 double, 21 empty text, 22 u8 length and text, 20 u32 length and
// text.
inline void AppendMarker(sqlite3_stmt* s, int column, std::string* out) {
  auto put = [out](const void* data, size_t n) { out->append(static_cast<const char*>(data), n); };
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_NULL:
      out->push_back(static_cast<char>(0xFD));
      return;
    case SQLITE_INTEGER: {
      const sqlite3_int64 v = sqlite3_column_int64(s, column);
      // Tested first because 0 and 1 also fit the range below, where they would take two bytes
      // instead of one.
      if (v == 0 || v == 1 || v == -1) {
        out->push_back(static_cast<char>(v == 0 ? 0x13 : v == 1 ? 0x14 : 0x15));
        return;
      }
      // The one-byte and two-byte forms are unsigned: 200 is 01 C8 and 300 is 02 2C 01, while -2
      // fails both tests and takes five bytes, 04 FE FF FF FF.
      if (v >= 0 && v <= 255) {
        out->push_back(1);
        out->push_back(static_cast<char>(v));
        return;
      }
      if (v >= 0 && v <= 65535) {
        u8 bytes[3] = {2};
        foundation::StoreU16(bytes + 1, static_cast<u16>(v));
        put(bytes, 3);
        return;
      }
      if (v >= INT32_MIN && v <= INT32_MAX) {
        u8 bytes[5] = {4};
        foundation::StoreU32(bytes + 1, static_cast<u32>(static_cast<i32>(v)));
        put(bytes, 5);
        return;
      }
      [[fallthrough]];
    }
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(s, column);
      out->push_back(0x10);
      put(&d, 8);
      return;
    }
    default: {
      const unsigned char* text = sqlite3_column_text(s, column);
      const u32 n = static_cast<u32>(sqlite3_column_bytes(s, column));
      // One length byte reaches 255: a text of 255 bytes starts 22 FF, one of 256 starts 20 00 01
      // 00 00.
      if (n == 0) {
        out->push_back(0x21);
      } else if (n <= 255) {
        out->push_back(0x22);
        out->push_back(static_cast<char>(n));
        put(text, n);
      } else {
        u8 bytes[5] = {0x20};
        foundation::StoreU32(bytes + 1, n);
        put(bytes, 5);
        put(text, n);
      }
    }
  }
}

inline std::vector<unsigned char> ErrorAnswer(int logical, int base, int os) {
  records::QornLibClient error;
  error.StartRecord("QOER");
  error.AddLong(1, static_cast<u32>(logical));
  error.AddLong(2, static_cast<u32>(base));
  error.AddLong(3, static_cast<u32>(os));
  return Bytes(error);
}

// "..." around an identifier, quotes inside doubled.
inline std::string QuoteIdentifier(const std::string& name) {
  // SQLite cannot bind an identifier as a parameter, so names go into the SQL text in this form:
  // a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace lw::data_server::internal
