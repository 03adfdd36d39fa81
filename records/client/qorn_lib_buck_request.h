// The "BUCK" request object of the transports, as far as the record layer touches it: an address, the
// embedded request object, and a flag word of its own.
//
// Thread safety: used by one thread at a time.
#pragma once

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_request_address.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibReplySet;

class QornLibBuckRequest {
 public:
  static constexpr i32 kMaxParameterName = 132;

  QornLibRequestAddress address;
  QornLibClient request;
  u32 flags = 0;

  // The request object's word behind its reply kind.
  i32 GetResult() const { return request.GetResultWord(); }
  // A name of 1 to 132 characters: field 70 = name and field 71 = value (empty for null).
  void AddParameter(const char* name, const char* value);
  QornLibReplySet* FindReplySetByColumn(const char* column) { return request.FindReplySetByColumn(column); }
};

}  // namespace lw::records
