// ClientCallState: what a transport and the layers above set on a client for one call, beside its record
// buffers: status and mark, transport and trace flags, receive timeout, the end-of-data word, result word,
// environment and identity (sent as fields 107 and 110), host, label, application rule, the owned
// second reply and an attachment. Plain words and owners only; the client (qorn_lib_client.h) forwards to
// it. Not copyable.
#pragma once

#include <cstring>
#include <memory>
#include <utility>

#include "platform/types.h"
#include "records/client/client_attachment.h"

namespace lw::records {

class QornLibClient;
class QornLibHostDescription;
class QEAppRule;

class ClientCallState {
 public:
  static constexpr i32 kIdentitySize = 36;
  static constexpr i32 kEndOfDataValueSize = 32;

  ClientCallState() = default;
  ~ClientCallState() = default;
  ClientCallState(const ClientCallState&) = delete;
  ClientCallState& operator=(const ClientCallState&) = delete;

  // Identity record: the caller identity at bytes 8-43, the environment word at byte 372.
  void InitFromIdentityRecord(const u8* identity);
  // Environment and identity from a request's fields 107 and 110 (its reply when that holds more than a
  // header, else its transmit record).
  void InitFromRequest(QornLibClient* request);
  // Back to the constructed values; the owned reply is let go of, not deleted (its owner is whoever
  // reset the members), the attachment is dropped.
  void ResetMembers();
  // For reuse: end of data forgotten, transport flags cleared, the owned reply deleted.
  void Clear() {
    ResetEndOfData();
    transportFlags_ = 0;
    ownedReply_.reset();
  }
  // The owned reply goes (its client ends).
  void DropOwnedReply() { ownedReply_.reset(); }

  // Written by the transports: bit 0 a receive timed out (or no reply buffer could be had), bit 1 the
  // host could not be reached (or the receive buffer could not hold a reply).
  u32 HasFailed() const { return status_ & 1u; }
  u32 GetStatus() const { return status_; }
  void SetStatus(u32 status) { status_ = status; }
  void NoteFailed() { status_ |= 1u; }
  void SetMark() { mark_ |= 1u; }
  u32 GetMark() const { return mark_; }
  u32 GetTraceFlags() const { return traceFlags_; }
  void SetTraceFlags(u32 flags) { traceFlags_ = flags; }
  u32 GetTransportFlags() const { return transportFlags_; }
  void SetTransportFlags(u32 flags) { transportFlags_ = flags; }
  i32 GetResultWord() const { return resultWord_; }
  void SetResultWord(i32 word) { resultWord_ = word; }
  u32 GetEnvironment() const { return environment_; }
  void SetEnvironment(u32 environment) { environment_ = environment; }
  const u8* GetIdentity() const { return identity_; }
  void SetIdentity(const u8 identity[kIdentitySize]);
  QornLibHostDescription* GetHost() const { return host_; }
  void SetHost(QornLibHostDescription* host) { host_ = host; }
  // Seconds a host transport waits for each part of a reply; negative: up to the transports' ceiling.
  i32 GetReceiveTimeout() const { return receiveTimeout_; }
  void SetReceiveTimeout(i32 seconds) { receiveTimeout_ = seconds; }
  // Set by a host transport when the server said the data ends ("QEOF", or field 11 of an "ARAY").
  u32 GetEndOfData() const { return endOfData_ & 1u; }
  void SetEndOfData() { endOfData_ |= 1u; }
  // The end-of-data value the server sent (field 11), null when none came with the last reply.
  const u8* GetEndOfDataValue() const { return (endOfData_ & 2u) ? endOfDataValue_ : nullptr; }
  // Up to 32 bytes of value are kept (the rest zero); a negative length changes nothing.
  void SetEndOfDataValue(const u8* value, i32 length);
  // Forgets the end-of-data flag and value (done for each new request and by Clear).
  void ResetEndOfData() {
    // The value's bytes are zero unless bit 1 says it was set: most clients never had one.
    if (endOfData_ & 2u) std::memset(endOfDataValue_, 0, sizeof endOfDataValue_);
    endOfData_ = 0;
  }
  i32 GetOptionFlag() const { return optionFlag_; }
  void SetOptionFlag(i32 flag) { optionFlag_ = flag; }
  // A caller's label for the request (not owned, never freed here).
  const char* GetLabel() const { return label_; }
  void SetLabel(const char* label) { label_ = label; }
  // What a layer above keeps with the client (null: nothing). SetAttachment replaces (and deletes) the
  // one held before.
  ClientAttachment* GetAttachment() const { return attachment_.get(); }
  void SetAttachment(std::unique_ptr<ClientAttachment> attachment) { attachment_ = std::move(attachment); }
  // Mesh routing word (not owned).
  QEAppRule* GetAppRule() const { return appRule_; }
  void SetAppRule(QEAppRule* rule) { appRule_ = rule; }
  // Takes ownership of reply (a heap object); the previous one is deleted. The reply already owned,
  // attached again, stays.
  void AttachOwnedReply(QornLibClient* reply);
  QornLibClient* GetOwnedReply() const { return ownedReply_.get(); }

 private:
  // Deletes an owned reply where QornLibClient is a complete type (client_call_state.cc).
  struct ReplyDelete {
    void operator()(QornLibClient* reply) const;
  };

  const char* label_ = nullptr;  // the caller's label, not owned
  i32 receiveTimeout_ = -1;      // seconds; negative: the transports' ceiling
  u32 endOfData_ = 0;            // bit 0: the server said the data ends; bit 1: endOfDataValue_ holds its value
  u8 endOfDataValue_[kEndOfDataValueSize] = {};
  i32 optionFlag_ = 0;
  std::unique_ptr<QornLibClient, ReplyDelete> ownedReply_;  // second reply object a transport may attach
  u32 traceFlags_ = 0;      // bit 0: transports trace the exchange
  i32 resultWord_ = 0;      // the word behind the reply kind ("BUCK" result)
  u32 status_ = 0;
  u32 mark_ = 0;
  u32 transportFlags_ = 0;  // bit 0 set by the host transport; cleared by Clear
  u32 environment_ = 0;     // sent as field 107
  u8 identity_[kIdentitySize] = {};  // sent as field 110
  std::unique_ptr<ClientAttachment> attachment_;  // a layer above's, never looked into here
  QornLibHostDescription* host_ = nullptr;
  QEAppRule* appRule_ = nullptr;  // mesh word
};

}  // namespace lw::records
