// QornLibErrorBlock: the outcome of one call through a transport: where it failed, an SQL state, a
// column, a detail text, rows affected and four error codes. The data code throws a heap copy of it by
// pointer; its owned text then travels with the copy (DetachText on the original).
//
// Thread safety: a plain value owned by one thread at a time.
#pragma once

#include "foundation/values/rstring.h"
#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibErrorBlock {
 public:
  // LogicalError values with a text of their own.
  static constexpr i32 kHostOffline = 1;
  static constexpr i32 kHostNotEnabled = 3;
  static constexpr i32 kNoHost = 4;
  // BaseError values.
  static constexpr i32 kNoSocketHandles = 9000000;
  static constexpr i32 kSocketError = 9000001;  // the socket error code is in OsError

  char Routine[32];
  char Line[32];
  char SqlState[8];  // 5 characters, NUL-padded
  char ColumnName[64];
  const char* DetailText;  // owned only when it points at the owned copy
  i64 RowsAffected;
  char* ownedText;
  i32 LogicalError;
  i32 BaseError;
  i32 OsError;
  i32 ShmmemError;

  QornLibErrorBlock();
  ~QornLibErrorBlock();
  QornLibErrorBlock(const QornLibErrorBlock&) = delete;
  QornLibErrorBlock& operator=(const QornLibErrorBlock&) = delete;

  void Reset();
  // 1 when LogicalError or ShmmemError is set; a base error alone is no error.
  i32 HasError() const;
  // Fields 1, 2 and 3 of an error reply ("QOER") set the logical, base and OS errors; others are skipped.
  void SetFromErrorReply(const u8* fields, i32 length);
  i32 SetLogicalError(i32 v) { return LogicalError = v; }
  i32 SetBaseError(i32 v) { return BaseError = v; }
  i32 SetOsError(i32 v) { return OsError = v; }
  // At most 5 characters; the rest of the 8 bytes stays as it was.
  void SetSqlState(const char* text);
  void SetSqlStateWords(u32 low, u32 high);
  // Keeps a copy of text (null clears the text); returns the copy.
  const char* SetDetailText(const char* text);
  // The owned text now belongs to somebody else (a thrown copy); DetailText still points at it.
  void DetachText() { ownedText = nullptr; }
  RString LogicalErrorText() const;
  // "Routine(Line) logical text", then the base-error suffix.
  RString FullText() const;
};

}  // namespace lw::records
