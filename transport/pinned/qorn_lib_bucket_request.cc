/*
 * Fills one request record and passes it to Transact, whose result it returns unchanged. The
 * constructor opens the record, so the setters and PrepareLevel have to run before Send for their
 * fields to go out.
 */
#include "transport/pinned/qorn_lib_bucket_request.h"

#include <cstring>

#include "records/client/qorn_lib_error_block.h"
#include "transport/client_transact.h"
#include "transport/qorn_lib_host.h"

namespace lw::transport {

QornLibBucketRequest::QornLibBucketRequest(QornLibHost* host) : host_(host) {
  address.word0 = 0;
  address.word1 = -1;
  request.SetHost(host);
  request.StartRecord("BUCK");
}

void QornLibBucketRequest::SetText(u32 field, const char* text) {
  const char* t = text ? text : "";
  request.AddString(field, reinterpret_cast<const u8*>(t), static_cast<i32>(std::strlen(t)));
}

void QornLibBucketRequest::SetField8(u32 value) { request.AddLong(8, value); }

void QornLibBucketRequest::PrepareLevel() {
  // A host below level 3 leaves level3_ at 0, so the next call asks it again.
  if (!host_ || level3_) return;
  if (host_->GetLevel() >= 3) {
    level3_ = 1;
    request.AddLong(23, 2);
  }
}

i32 QornLibBucketRequest::Send() {
  request.SetHost(host_);
  records::QornLibErrorBlock status;
  return Transact(&request, &status, &address);
}

}  // namespace lw::transport
