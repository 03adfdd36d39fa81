#include "transport/authorise_request.h"

#include <cstring>

namespace lw::transport {

QornLibAuthoriseRequest::~QornLibAuthoriseRequest() { Wipe(); }

QornLibAuthoriseRequest::QornLibAuthoriseRequest(const QornLibAuthoriseRequest& other) { *this = other; }

QornLibAuthoriseRequest& QornLibAuthoriseRequest::operator=(const QornLibAuthoriseRequest& other) {
  if (this == &other) return *this;
  Wipe();
  std::memcpy(userName_, other.userName_, sizeof userName_);
  std::memcpy(password_, other.password_, sizeof password_);
  std::memcpy(field20_, other.field20_, sizeof field20_);
  SetLoginField1(other.GetLoginField1());
  std::memcpy(value_, other.value_, sizeof value_);
  flags_ = other.flags_;
  // A copy always owns its key: the source's borrowed bytes may go before the copy does.
  key_.Set(other.key_.GetKind(), other.key_.GetData(), other.key_.GetLength());
  return *this;
}

void QornLibAuthoriseRequest::Wipe() {
  explicit_bzero(password_, sizeof password_);
  explicit_bzero(value_, sizeof value_);
  key_.Set(0, nullptr, 0);  // clears and frees an own copy; forgets borrowed bytes
}

bool QornLibAuthoriseRequest::SetText(char* field, i32 size, const char* text) {
  if (!text) text = "";
  const size_t n = strnlen(text, static_cast<size_t>(size));
  if (n >= static_cast<size_t>(size)) return false;
  explicit_bzero(field, static_cast<size_t>(size));
  std::memcpy(field, text, n);
  return true;
}

bool QornLibAuthoriseRequest::SetUserName(const char* text) { return SetText(userName_, kUserNameSize, text); }
bool QornLibAuthoriseRequest::SetPassword(const char* text) { return SetText(password_, kPasswordSize, text); }
bool QornLibAuthoriseRequest::SetLoginField20(const char* text) { return SetText(field20_, kField20Size, text); }

void QornLibAuthoriseRequest::SetLoginField1(const char* text) {
  if (!text) {
    field1_.reset();
    return;
  }
  const size_t n = strlen(text);
  auto copy = std::make_unique<char[]>(n + 1);
  std::memcpy(copy.get(), text, n + 1);
  field1_ = std::move(copy);
}

void QornLibAuthoriseRequest::SetAuthoriseValue(const u8* value) {
  if (value) std::memcpy(value_, value, sizeof value_);
}

const u8* QornLibAuthoriseRequest::GetAuthoriseValue() const {
  for (i32 i = 0; i < 16; ++i) {
    if (value_[i]) return value_;
  }
  return nullptr;
}

void QornLibAuthoriseRequest::SetScrambleKey(u32 kind, const u8* bytes, i32 length, i32 copy) {
  if (copy) {
    key_.Set(kind, bytes, length);
  } else {
    key_.Borrow(kind, bytes, length);
  }
}

}  // namespace lw::transport
