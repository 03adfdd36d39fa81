/*
 * Turns lines of text into the fields of a record, one request per call. LoadRequestText reads up
 * to a separator or the end of the stream and adds each numbered field to the open sub-record, or
 * to the request when none is open. At a new tag, a separator or the end, EmbedOpen puts the
 * finished sub-record into the request. The stream keeps its position, so the next call goes on
 * after the separator.
 */
#include "exchange/request/request_text.h"

#include <string>
#include <string_view>

#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

namespace {

// One line without its end, cut to kRequestTextLineMax characters; false at the end of the stream.
bool ReadLine(FILE* stream, std::string* line) {
  line->clear();
  int c = std::getc(stream);
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    // Characters past the limit are still read, so the rest of a long line cannot pass for a line
    // of its own.
    if (line->size() < kRequestTextLineMax) line->push_back(static_cast<char>(c));
    c = std::getc(stream);
  }
  while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view line, std::string_view key) {
  if (line.size() < key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    // Only the line is lowered, so the key must already be in lower case.
    if (Lower(line[i]) != key[i]) return false;
  }
  return true;
}

void AddText(records::QornLibClient* record, u32 id, std::string_view text) {
  record->AddString(id, reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()));
}

// Embeds the open sub-record (one that was started) and closes it.
void EmbedOpen(records::QornLibClient* request, records::QornLibClient* sub, bool* open) {
  if (*open && sub->GetTxLength() >= 8) request->EmbedRecord(sub);
  sub->Clear();
  *open = false;
}

struct Keyword {
  std::string_view word;
  u32 id;
};
constexpr Keyword kKeywords[] = {{"name", 110}, {"vdatetime", 111}, {"version", 112}, {"type", 113}};

}  // namespace

i32 LoadRequestText(records::QornLibClient* request, FILE* stream) {
  if (request == nullptr || stream == nullptr) return 0;
  records::QornLibClient sub;
  bool open = false;
  std::string buffer;
  while (ReadLine(stream, &buffer)) {
    const std::string_view line(buffer);
    if (line.substr(0, 5) == "-----") {
      EmbedOpen(request, &sub, &open);
      if (request->GetTxLength() > 8) return 1;
      continue;  // a separator before any content
    }
    // Leading blanks are skipped only to spot comments and blank lines. The checks below look at
    // the first column, so an indented field is ignored.
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == ';') continue;
    if (line[0] == '+') {
      if (line.size() < 5) continue;  // a tag needs 4 characters
      EmbedOpen(request, &sub, &open);
      // The copy gives the tag a terminating zero, which a view lacks. "+ABCDEF" opens ABCD and
      // drops EF.
      sub.StartRecord(std::string(line.substr(1, 4)).c_str());
      open = true;
      continue;
    }
    if (IsDigit(line[0])) {
      u64 number = 0;
      size_t i = 0;
      while (i < line.size() && IsDigit(line[i]) && number <= 0xFFFFFFFFu) number = number * 10 + static_cast<u64>(line[i++] - '0');
      // The digit loop stops once the number passes 32 bits, so it cannot overflow 64: 99999999999
      // stops at 9999999999 and the line is skipped.
      if (number > 0xFFFFFFFFu) continue;  // no field has such a number
      if (i < line.size() && line[i] == '=') ++i;
      AddText(open ? &sub : request, static_cast<u32>(number), line.substr(i));
      continue;
    }
    if (open) continue;
    for (const Keyword& k : kKeywords) {
      if (!StartsWithNoCase(line, k.word)) continue;
      size_t i = k.word.size();
      // "name=abc" yields "abc", while "name abc" keeps its blank and yields " abc".
      if (i < line.size() && line[i] == '=') ++i;
      AddText(request, k.id, line.substr(i));
      break;
    }
  }
  EmbedOpen(request, &sub, &open);
  return request->GetTxLength() > 8 ? 1 : 0;
}

}  // namespace lw::exchange
