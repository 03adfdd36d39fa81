// The block text file reader and the positional parameter parser.
#include "records/text/text_readers.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/encoding/ascii.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/record_dictionary.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace internal {

// Collects a line piece by piece from buf_, so it may span several refills; a null stream acts as
// an empty one. The flag any records that this call saw bytes, so a last line without LF still
// returns true and only the call after it returns false.
bool LineReader::Next(std::string* line) {
  line->clear();
  bool any = false;
  for (;;) {
    if (pos_ == end_) {
      if (eof_ || !stream_) return any;
      end_ = std::fread(buf_, 1, sizeof buf_, stream_);
      pos_ = 0;
      if (end_ == 0) {
        eof_ = true;
        return any;
      }
    }
    any = true;
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    size_t n = nl ? static_cast<size_t>(nl - start) : end_ - pos_;
    // Only the room left under max_ is appended, while pos_ moves on by the full n. With max_ 4,
    // "abcdef" gives "abcd" and the next call starts behind the LF.
    if (line->size() < max_) line->append(start, n < max_ - line->size() ? n : max_ - line->size());
    pos_ += n;
    if (nl) {
      ++pos_;
      return true;
    }
  }
}

}  // namespace internal

namespace {

// The "DMEF" definitions of a dictionary, looked up by name (without regard to case) and by number;
// the first definition of either wins, as a walk in order would find it.
class Dictionary {
 public:
  explicit Dictionary(QornLibClient* client) {
    if (!client) return;
    dict::ForEachEmbedded(dict::ClientFields(client), dict::kTagDmef, [&](const u8* rec, i32 len) {
      i32 number = dict::FieldLong(rec, len, 10);
      RString name = dict::FieldText(rec, len, 162);
      std::string text(name.GetText(), static_cast<size_t>(name.GetLength()));
      if (text.size() > static_cast<size_t>(internal::kMaxDictionaryName)) text.resize(internal::kMaxDictionaryName);
      // try_emplace leaves an existing entry alone, which is what makes the first definition win.
      // This line must come before the next one, which moves text away. A definition with an empty
      // name is still entered by number, so Name can return a pointer to an empty string.
      if (!text.empty()) byName_.try_emplace(LowerAscii(text), number);
      byNumber_.try_emplace(number, std::move(text));
      return false;
    });
  }
  bool Number(std::string_view name, i32* number) const {
    auto it = byName_.find(LowerAscii(name));
    if (it == byName_.end()) return false;
    *number = it->second;
    return true;
  }
  // Out of line, so that a fuzz entry can show it got as far as a dictionary lookup.
  [[gnu::noinline]] const std::string* Name(i32 number) const {
    // The pointer leads into the map and stays good as long as the Dictionary, since only the
    // constructor adds entries.
    auto it = byNumber_.find(number);
    return it == byNumber_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, i32> byName_;
  std::unordered_map<i32, std::string> byNumber_;
};

}  // namespace

void TextFileToArray(QornLibClient& client, FILE* stream, i32 format, QornLibClient* dictionary) {
  // Clearing comes before the format test, so an unsupported format leaves the client empty rather
  // than with its old record.
  client.Clear();
  if (format != 1) return;
  client.StartRecord("ARAY");
  if (!stream) return;
  const bool useDictionary = dictionary != nullptr;
  Dictionary dict(dictionary);
  QornLibClient row;
  bool newBlock = true;
  internal::LineReader reader(stream);
  std::string line;
  while (reader.Next(&line)) {
    // Skipped before newBlock is touched, so a comment neither ends a block nor uses up the place
    // of its tag line.
    if (!line.empty() && line[0] == ';') continue;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) {
      newBlock = true;
      continue;
    }
    // Only the first line of a block can be a tag, and then any four bytes are one. Later in the
    // block a line such as "9=ab" is a field.
    if (newBlock && line.size() == 4) {
      // A row is closed by the next tag or the end of the stream, not by the empty line. After
      // "ITEM", "1=a" and an empty line, "2=bcd" still goes into the ITEM row.
      if (row.GetTxLength() > 0) client.EmbedRecord(&row);
      row.Clear();
      row.StartRecord(line.c_str());
      newBlock = false;
      continue;
    }
    newBlock = false;

    size_t at = 0;
    i32 number = 0;
    if (line[0] >= '0' && line[0] <= '9') {
      u64 v = 0;
      while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        v = v * 10 + static_cast<u64>(line[at] - '0');
        // Leaving as soon as v passes 32 bits keeps the multiplication above from overflowing,
        // however many digits follow.
        if (v > 0xFFFFFFFFull) break;
        ++at;
      }
      if (v > 0xFFFFFFFFull) continue;  // no field has such a number
      // Numbers from 2147483648 up turn negative here and are cast back when written: 4294967295
      // is held as -1.
      number = static_cast<i32>(static_cast<u32>(v));
    } else {
      if (!useDictionary) continue;
      at = line.find_first_of("=\r\n");
      if (at == std::string::npos) at = line.size();
      if (!dict.Number(std::string_view(line).substr(0, at), &number)) continue;
    }
    // Drops lines without '=' and numbers with other characters behind them: in "12a=5" the digits
    // end at 'a'. "3=" passes and gives a field with an empty value.
    if (at >= line.size() || line[at] != '=') continue;
    ++at;
    size_t stop = line.find_first_of("\r\n", at);
    if (stop == std::string::npos) stop = line.size();
    const u8* value = reinterpret_cast<const u8*>(line.data() + at);
    const i32 length = static_cast<i32>(stop - at);

    // Field lines before the first tag line are kept in a "DATS" row rather than written without a
    // record around them.
    if (row.GetTxLength() == 0) row.StartRecord("DATS");
    // Looked up by number even when the line gave a name, so an alias is written under the first
    // name defined for its number.
    const std::string* name = useDictionary ? dict.Name(number) : nullptr;
    if (name && !name->empty()) {
      row.AddNamedString(static_cast<u32>(number), name->c_str(), value, length);
    } else {
      row.AddString(static_cast<u32>(number), value, length);
    }
  }
  if (row.GetTxLength() > 0) client.EmbedRecord(&row);
}

namespace {

// 1-6 for the names "p1" to "p6" in either case, 0 for any other.
i32 PositionalIndex(std::string_view name) {
  static const char* const kNames[] = {"p1", "p2", "p3", "p4", "p5", "p6"};
  for (i32 i = 0; i < 6; ++i) {
    if (name.size() == 2 && LowerAscii(name) == kNames[i]) return i + 1;
  }
  return 0;
}

}  // namespace

// The array needs at least count entries; entry 0 is never written.
void ParsePositionalParameters(QornLibClient& client, FieldValue* parameters, i32 count) {
  if (!parameters) return;
  i32 length = 0;
  u8 type = 0;
  const u8* data = client.GetFieldData(20, &length, &type, 0);
  if (data) {
    RString text = QornLibClient::FieldToRString(data, length, type);
    // rest, name and value are all views into text, which therefore has to outlive the loop.
    std::string_view rest(text.GetText(), static_cast<size_t>(text.GetLength()));
    while (!rest.empty()) {
      while (!rest.empty() && (rest[0] == ' ' || (rest[0] >= '\t' && rest[0] <= '\r'))) rest.remove_prefix(1);
      if (rest.empty()) break;
      // For "p1=a&p2=b" the first round takes name "p1" and value "a" and leaves "p2=b". A name
      // runs to the next '=' even across '&', so "p6&p1=a" yields the name "p6&p1", which matches
      // nothing.
      size_t eq = rest.find('=');
      std::string_view name = rest.substr(0, eq);
      rest = eq == std::string_view::npos ? std::string_view() : rest.substr(eq + 1);
      size_t amp = rest.find('&');
      std::string_view value = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // In "p3=c&&p4=d" the first '&' ends the value "c" and the second is left in front of the
      // next name.
      if (!name.empty() && name[0] == '&') name.remove_prefix(1);
      const i32 index = PositionalIndex(name);
      if (index > 0 && index < count && !value.empty()) {
        parameters[index].SetText(value.data(), static_cast<u32>(value.size()));
      }
    }
  }
  // The record's own fields 1 to 6 override what the text gave.
  for (i32 i = 1; i <= 6 && i < count; ++i) {
    FieldValue v;
    // Assign takes over the value as it is, so a numeric field replaces the text with a number.
    if (client.GetFieldValue(static_cast<u32>(i), &v, 0)) parameters[i].Assign(v);
  }
}

}  // namespace lw::records
