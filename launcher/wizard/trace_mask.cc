/*
 * Removes credentials from trace text and provides the Base64 and entity escaping this needs. A
 * masker first collects each secret in the spellings it may take, then blanks secret header values
 * and replaces the remaining occurrences in a line. Header masking goes by header name alone, so
 * it also covers values the masker was never given.
 */
#include "launcher/wizard/trace_mask.h"

#include <strings.h>

#include <algorithm>

namespace lw::launcher {

namespace {

// Works character by character on the input, so the "&" of an entity it has just written is not
// escaped again. The caller picks the apostrophe's spelling, since both "&apos;" and "&#39;"
// occur.
std::string XmlEscaped(const std::string& text, const char* apostrophe) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += apostrophe; break;
      default: out += c;
    }
  }
  return out;
}

// Continues after the inserted text, so a replacement is never searched again. `what` must not be
// empty: an empty string matches everywhere and the loop would not end.
void ReplaceAll(std::string* text, const std::string& what, const std::string& with) {
  size_t at = 0;
  while ((at = text->find(what, at)) != std::string::npos) {
    text->replace(at, what.size(), with);
    at += with.size();
  }
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes. The casts keep bytes above 127 from being sign-extended into the other bits.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left. For "f" (0x66) the top six bits give 25, "Z", the next six give 32,
  // "g", and two "=" fill the group: "Zg==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string HtmlEscape(const std::string& text) { return XmlEscaped(text, "&#39;"); }

TraceMasker::TraceMasker(const std::string& api_key, const std::string& user, const std::string& password) {
  AddSecret(api_key);
  AddSecret(password);
  // With both parts empty this would register "Og==", the Base64 of a lone ":", and mask harmless
  // text.
  if (!user.empty() || !password.empty()) AddSecret(Base64Encode(user + ":" + password));
}

void TraceMasker::AddSecret(const std::string& secret) {
  if (secret.empty()) return;
  // Without special characters the three forms are equal, and the search keeps just one.
  for (const std::string& form : {secret, XmlEscaped(secret, "&apos;"), XmlEscaped(secret, "&#39;")}) {
    if (std::find(secrets_.begin(), secrets_.end(), form) == secrets_.end()) secrets_.push_back(form);
  }
  // Longest first: a secret that holds another is masked whole.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string TraceMasker::Mask(std::string line) const {
  line = MaskSecretHeaders(std::move(line));
  for (const std::string& secret : secrets_) ReplaceAll(&line, secret, kTraceMask);
  return line;
}

std::string MaskSecretHeaders(std::string headers) {
  std::string out;
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    size_t stop = end == std::string::npos ? headers.size() : end + 1;
    std::string line = headers.substr(start, stop - start);
    // The line may follow a prefix such as "Request: " when it is the block's first.
    for (const char* name : {"Authorization:", "X-Api-Key:", "Proxy-Authorization:"}) {
      size_t n = std::char_traits<char>::length(name);
      for (size_t at = 0; at + n <= line.size(); ++at) {
        if (strncasecmp(line.c_str() + at, name, n) != 0) continue;
        // The name must start the line or follow a space. "Authorization:" inside
        // "Proxy-Authorization:" follows a hyphen and is passed over, hence that header's own
        // entry in the list.
        if (at != 0 && line[at - 1] != ' ' && line[at - 1] != '\n') continue;
        // Stops before the CR or LF, so the block keeps its line ends.
        size_t value_end = line.find_first_of("\r\n", at + n);
        if (value_end == std::string::npos) value_end = line.size();
        line.replace(at + n, value_end - (at + n), std::string(" ") + kTraceMask);
        break;
      }
    }
    out += line;
    start = stop;
  }
  return out;
}

}  // namespace lw::launcher
