// QornLibAuthoriseRequest: what a client presents when it logs in to a host: user name, password, two
// further login texts, a 32-byte authorise value, a flags word and an optional scramble key with its kind.
// Hosts keep a copy each; the TCP login reads it. It checks and sends nothing itself.
//
// Texts longer than their fields are refused (the setter answers false and changes nothing): a cut
// password would be another password. A key set without copying stays the caller's and is never freed
// here; a copy of the object always owns a copy of the key. The password, the authorise value and owned
// key bytes are cleared before their memory is released or overwritten, and nothing here renders them.
//
// Thread safety: a plain value owned by one thread at a time.
#pragma once

#include <memory>

#include "platform/types.h"
#include "records/tools/scrambled_frame.h"

namespace lw::transport {

class QornLibAuthoriseRequest {
 public:
  static constexpr i32 kUserNameSize = 132;  // login field 2
  static constexpr i32 kPasswordSize = 345;  // login field 3
  static constexpr i32 kField20Size = 132;   // login field 20
  static constexpr i32 kValueSize = 32;      // field 22

  QornLibAuthoriseRequest() = default;
  virtual ~QornLibAuthoriseRequest();
  QornLibAuthoriseRequest(const QornLibAuthoriseRequest& other);
  QornLibAuthoriseRequest& operator=(const QornLibAuthoriseRequest& other);

  // Null sets the empty text. false (field unchanged) when the text does not fit the field with its NUL.
  bool SetUserName(const char* text);
  bool SetPassword(const char* text);
  bool SetLoginField20(const char* text);
  const char* GetUserName() const { return userName_; }
  const char* GetPassword() const { return password_; }
  const char* GetLoginField20() const { return field20_; }

  // Null removes the text; otherwise an own copy is kept. Sent as login field 1 when the host has none.
  void SetLoginField1(const char* text);
  const char* GetLoginField1() const { return field1_.get(); }

  // Copies the 32 bytes; null changes nothing.
  void SetAuthoriseValue(const u8* value);
  // The value, or null when its first four 32-bit words are 0 (the last four do not count).
  const u8* GetAuthoriseValue() const;

  // copy != 0: an own copy of the bytes; 0: the caller's bytes, which must outlive this object's use of
  // them. Null bytes or a length below 1 leave no key.
  void SetScrambleKey(u32 kind, const u8* bytes, i32 length, i32 copy);
  const u8* GetScrambleKey() const { return key_.GetData(); }
  i32 GetScrambleKeyLength() const { return key_.GetLength(); }
  u32 GetScrambleKeyKind() const { return key_.GetKind(); }
  bool OwnsScrambleKey() const { return key_.Owns(); }

  u32 GetFlags() const { return flags_; }

 private:
  static bool SetText(char* field, i32 size, const char* text);
  void Wipe();

  records::QornLibKeyBlob key_;
  char userName_[kUserNameSize] = {};
  char password_[kPasswordSize] = {};
  char field20_[kField20Size] = {};
  std::unique_ptr<char[]> field1_;
  u8 value_[kValueSize] = {};
  u32 flags_ = 0;  // login field 19 when not 0; nothing here sets it
};

}  // namespace lw::transport
