// QornLibBucketRequest: a ready-made "BUCK" request. The setters fill the record, Send hands it to the
// transports (its host, or without one the exchange or a pipe, where a "BUCK" is named by its first
// field 3), and the reply is read from the object's client. It is the record layer's bucket request
// with the host it goes to.
//
// Thread safety: used by one thread at a time.
#pragma once

#include "platform/types.h"
#include "records/client/qorn_lib_buck_request.h"

namespace lw::transport {

class QornLibHost;

class QornLibBucketRequest : public records::QornLibBuckRequest {
 public:
  // host may be null. The address asks for nothing (no pipe, no flags, no time-out).
  explicit QornLibBucketRequest(QornLibHost* host);
  QornLibBucketRequest(const QornLibBucketRequest&) = delete;
  QornLibBucketRequest& operator=(const QornLibBucketRequest&) = delete;

  // Text fields (null writes an empty text); every call appends, so a field set twice is there twice.
  void SetField3(const char* text) { SetText(3, text); }
  void SetField7(const char* text) { SetText(7, text); }
  void SetField9(const char* text) { SetText(9, text); }
  void SetField12(const char* text) { SetText(12, text); }
  void SetField13(const char* text) { SetText(13, text); }
  void SetText(u32 field, const char* text);
  // Field 8, 'E'.
  void SetField8(u32 value);

  // The transact's result. The client is bound to the object's host again first (a client unbound since
  // still goes there); the failure's reason is left in the client's status word and reply.
  i32 Send();

  // Learns the host's protocol level (negotiating when it is not known yet); at level 3 or more marks
  // the request as level 3 and asks for the level-3 reply (field 23 = 2), once however often called.
  void PrepareLevel();

  QornLibHost* host() const { return host_; }
  // 1 when the host speaks protocol level 3 or more (set when the level is prepared).
  u32 level3() const { return level3_; }

 protected:
  QornLibHost* host_;
  u32 level3_ = 0;
};

}  // namespace lw::transport
