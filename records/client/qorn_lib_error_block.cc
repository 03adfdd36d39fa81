/*
 * Fills, clears and renders the outcome of one call. Codes arrive through the setters or from a
 * walk over the fields of an error reply; LogicalErrorText puts the logical code into words, and
 * FullText adds the place before it and a base-error suffix behind. DetailText and ownedText work
 * as a pair: SetDetailText points both at one heap copy, which the next SetDetailText, Reset or
 * the destructor frees, unless DetachText has given it away.
 */
#include "records/client/qorn_lib_error_block.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

// ownedText must be null before Reset runs, because Reset frees it.
QornLibErrorBlock::QornLibErrorBlock() : ownedText(nullptr) { Reset(); }

QornLibErrorBlock::~QornLibErrorBlock() { std::free(ownedText); }

void QornLibErrorBlock::Reset() {
  // Ending the texts at their first byte is enough for readers that stop at the terminator.
  // SqlState is cleared whole, since its setters write no terminator of their own.
  Routine[0] = Line[0] = ColumnName[0] = 0;
  std::memset(SqlState, 0, sizeof SqlState);
  DetailText = nullptr;
  std::free(ownedText);
  ownedText = nullptr;
  RowsAffected = 0;
  LogicalError = BaseError = OsError = ShmmemError = 0;
}

i32 QornLibErrorBlock::HasError() const { return (LogicalError != 0 || ShmmemError != 0) ? 1 : 0; }

// A code without a field in the reply keeps its earlier value, and the last of several fields with
// one number wins.
void QornLibErrorBlock::SetFromErrorReply(const u8* fields, i32 length) {
  if (!fields || length <= 0) return;
  records::FieldIterator it(MakeByteRange(fields, fields + length));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.id == 1) LogicalError = QornLibClient::FieldToLong(f.data, f.length, f.type);
    if (f.id == 2) BaseError = QornLibClient::FieldToLong(f.data, f.length, f.type);
    if (f.id == 3) OsError = QornLibClient::FieldToLong(f.data, f.length, f.type);
  }
}

void QornLibErrorBlock::SetSqlState(const char* text) {
  if (!text) return;
  // Bytes 5 to 7 are not touched, so a state set after Reset stays NUL-terminated.
  for (i32 i = 0; i < 5 && text[i]; ++i) SqlState[i] = text[i];
}

// Copies the words in memory order and fills all eight bytes, so the result may have no
// terminator.
void QornLibErrorBlock::SetSqlStateWords(u32 low, u32 high) {
  std::memcpy(SqlState, &low, 4);
  std::memcpy(SqlState + 4, &high, 4);
}

// text must not point into the copy held now, because that is freed before text is read. If the
// allocation fails, the detail stays null.
const char* QornLibErrorBlock::SetDetailText(const char* text) {
  std::free(ownedText);
  ownedText = nullptr;
  DetailText = nullptr;
  // A null text clears the detail instead of being copied.
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  ownedText = static_cast<char*>(std::malloc(n + 1));
  if (!ownedText) return nullptr;
  std::memcpy(ownedText, text, n + 1);
  DetailText = ownedText;
  return ownedText;
}

RString QornLibErrorBlock::LogicalErrorText() const {
  switch (LogicalError) {
    case kHostOffline: return RString("Host Offline");
    case kHostNotEnabled: return RString("Host is online, but not QORN enabled");
    case kNoHost: return RString("No Host has been specified");
    // Codes without a text, 0 included, appear as numbers: 7 gives "LogicalError=7".
    default: {
      RString s;
      s.Format("LogicalError=%" PRId32, LogicalError);
      return s;
    }
  }
}

RString QornLibErrorBlock::FullText() const {
  RString logical = LogicalErrorText();
  RString s;
  // The text members are bounded even if a caller filled them without a terminator.
  s.Format("%.*s(%.*s) %s", static_cast<int>(strnlen(Routine, sizeof Routine)), Routine,
           static_cast<int>(strnlen(Line, sizeof Line)), Line, logical.GetText());
  // At most one suffix is added. A socket error shows OsError in place of the base code: 9000001
  // with 10061 gives " WinSockError=10061".
  if (BaseError == kNoSocketHandles) {
    s.Append(" No socket handles available");
  } else if (BaseError == kSocketError) {
    RString t;
    t.Format(" WinSockError=%" PRId32, OsError);
    s += t;
  } else if (BaseError != 0) {
    RString t;
    t.Format(" BaseError=%" PRId32, BaseError);
    s += t;
  }
  return s;
}

}  // namespace lw::records
