// Base64 of an RString's bytes, and the keyed XOR obfuscation. The XOR with a caller's key hides text from
// casual reading only; it is no encryption and must never protect secrets.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/encoding/base64.h"
#include "foundation/values/rstring.h"

namespace lw::foundation {

namespace {

std::string_view View(const RString& s) { return std::string_view(s.GetText(), static_cast<size_t>(s.GetLength())); }

RString Make(const void* data, size_t n) {
  return n == 0 ? RString() : RString(static_cast<const char*>(data), static_cast<i32>(n));
}

void EncodeInPlace(RString* s, i32 url_safe) {
  if (s->GetLength() == 0) return;
  std::string text = Base64::Encode(url_safe, View(*s));
  *s = Make(text.data(), text.size());
}

void DecodeInPlace(RString* s, i32 url_safe) {
  if (s->GetLength() == 0) return;
  // The text up to its first NUL, as the decoder has always read it.
  std::vector<u8> bytes = Base64::Decode(url_safe, std::string_view(s->GetText()));
  *s = Make(bytes.data(), bytes.size());
}

void XorBytes(std::string* bytes, const char* key) {
  size_t key_len = key ? std::strlen(key) : 0;
  if (key_len == 0) return;
  for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<char>((*bytes)[i] ^ key[i % key_len]);
}

}  // namespace

void RString::EncodeBase64() { EncodeInPlace(this, 0); }
void RString::EncodeBase64Url() { EncodeInPlace(this, 1); }
void RString::DecodeBase64() { DecodeInPlace(this, 0); }
void RString::DecodeBase64Url() { DecodeInPlace(this, 1); }

RString RString::XorWithKey(const char* key, i32 encode) const {
  std::string bytes(View(*this));
  if (bytes.empty()) return RString();
  XorBytes(&bytes, key);
  if (encode) bytes = Base64::Encode(0, bytes);
  return Make(bytes.data(), bytes.size());
}

RString RString::XorWithKeyDecoded(const char* key, i32 decode) const {
  std::string bytes(View(*this));
  if (bytes.empty()) return RString();
  if (decode) {
    std::vector<u8> raw = Base64::Decode(0, std::string_view(bytes.c_str()));
    bytes.assign(raw.begin(), raw.end());
  }
  XorBytes(&bytes, key);
  return Make(bytes.data(), bytes.size());
}

}  // namespace lw::foundation
