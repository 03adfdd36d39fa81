// The escaping members of RString: HTML, XML and URL forms, UTF-8 punctuation folding, tag breaking and
// byte replacement. Each rebuilds the text and assigns it back, which gives the string a private block and
// drops its cached number; an empty string stays empty.
#include <string>
#include <string_view>

#include "foundation/encoding/ascii.h"
#include "foundation/values/rstring.h"

namespace lw::foundation {

namespace {

std::string_view View(const RString& s) { return std::string_view(s.GetText(), static_cast<size_t>(s.GetLength())); }

void Store(RString* s, const std::string& text) {
  if (text.empty()) {
    s->Empty();
  } else {
    s->Assign(text.data(), static_cast<i32>(text.size()));
  }
}

std::string EscapeMarkup(std::string_view in, bool line_breaks) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n':
        if (!line_breaks) {
          out += c;
        } else if (i + 1 < in.size() && in[i + 1] == '\n') {
          out += "<p>";
          ++i;
        } else {
          out += "<br>";
        }
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void RString::HtmlEncode(i32 flags) {
  if (GetLength() == 0) return;
  Store(this, EscapeMarkup(View(*this), (flags & 1) == 0));
}

void RString::XmlEscape() {
  if (GetLength() == 0) return;
  Store(this, EscapeMarkup(View(*this), false));
}

void RString::UrlEncode(i32 flags) {
  if (GetLength() == 0) return;
  std::string out;
  for (char c : View(*this)) {
    switch (c) {
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      case '%': out += "%25"; break;
      case '+': out += "%2B"; break;
      case ' ': out += (flags & 1) ? ' ' : '+'; break;
      default: out += c;
    }
  }
  Store(this, out);
}

void RString::UrlDecode() {
  if (GetLength() == 0) return;
  std::string_view in = View(*this);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 1 < in.size() && in[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (i + 2 >= in.size()) {
      // Fewer than two bytes after it: the '%' stays and the one byte after it (if any) is dropped.
      out += '%';
      i = in.size();
    } else {
      int hi = HexDigitValue(in[i + 1]), lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) {
        // Not an escape: the '%' stands for itself and the bytes after it are read as ordinary text.
        out += '%';
        continue;
      }
      char decoded = static_cast<char>(hi << 4 | lo);
      if (decoded != '\0') out += decoded;  // a NUL would cut the text for every C reader
      i += 2;
    }
  }
  Store(this, out);
}

void RString::FoldUtf8Punctuation() {
  if (GetLength() == 0) return;
  std::string_view in = View(*this);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    u8 c = static_cast<u8>(in[i]);
    size_t left = in.size() - i - 1;
    if (c == 0xC2 && left >= 1) {
      u8 next = static_cast<u8>(in[i + 1]);
      out += next == 0xA0 ? ' ' : static_cast<char>(next);
      i += 1;
    } else if (c == 0xE2 && left >= 1 && static_cast<u8>(in[i + 1]) != 0x80) {
      out += in[i + 1];
      i += 1;
    } else if (c == 0xE2 && left >= 2) {  // E2 80 x
      u8 x = static_cast<u8>(in[i + 2]);
      out += x == 0x99 ? '\'' : static_cast<char>(x);
      i += 2;
    } else {
      out += static_cast<char>(c);  // includes a sequence cut short by the end of the text
    }
  }
  Store(this, out);
}

void RString::BreakXmlTags() {
  std::string_view in = View(*this);
  if (in.find("><") == std::string_view::npos) return;
  std::string out;
  int budget = 5000;
  size_t i = 0;
  for (; i < in.size() && budget > 0; ++i) {
    if (in[i] == '>' && i + 1 < in.size() && in[i + 1] == '<') {
      out += ">\n <";
      ++i;
      --budget;
    } else {
      out += in[i];
    }
  }
  out.append(in.substr(i));
  Store(this, out);
}

void RString::Replace(char from, char to) {
  if (GetLength() == 0 || CountChar(from) == 0) return;
  std::string text(View(*this));
  for (char& c : text) {
    if (c == from) c = to;
  }
  Store(this, text);
}

void RString::RemoveBlanks() {
  if (GetLength() == 0) return;
  std::string text;
  for (char c : View(*this)) {
    if (c != ' ' && c != '\t') text += c;
  }
  Store(this, text);
}

}  // namespace lw::foundation
