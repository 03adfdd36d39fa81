// Word and sentence casing of RString. A flag marks "at the start of a word (sentence)": it is set at the
// beginning and by the separator bytes, cleared by any letter, and left alone by every other byte, so an
// apostrophe inside a word (o'neil -> O'neil) does not start a new word.
#include <string>

#include "foundation/values/rstring.h"

namespace lw::foundation {

namespace {

void ApplyCase(RString* s, bool (*starts_word)(char)) {
  if (s->GetLength() == 0) return;
  std::string text(s->GetText(), static_cast<size_t>(s->GetLength()));
  bool at_start = true;
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      if (at_start) c = static_cast<char>(c - 'a' + 'A');
      at_start = false;
    } else if (c >= 'A' && c <= 'Z') {
      if (!at_start) c = static_cast<char>(c - 'A' + 'a');
      at_start = false;
    } else if (starts_word(c)) {
      at_start = true;
    }
  }
  s->Assign(text.data(), static_cast<i32>(text.size()));
}

}  // namespace

void RString::MakeProperCase() {
  ApplyCase(this, [](char c) { return c == ' ' || c == '\t'; });
}

void RString::CapitalizeWords() { MakeProperCase(); }

void RString::MakeSentenceCase() {
  ApplyCase(this, [](char c) { return c == '.'; });
}

}  // namespace lw::foundation
