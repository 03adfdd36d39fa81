// The pipe request handle of the transports and its job, as far as the record layer reads and writes
// them: the handle is an address followed by a pointer to its job; the job holds the request object
// whose transmit record is the request and whose receive buffer (or reply set 0) holds the reply.
// The transports own the rest of both.
//
// Thread safety: a handle and its job are used by one thread at a time.
#pragma once

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_request_address.h"
#include "records/codec/foundation_names.h"

namespace lw::foundation {
class FieldValue;
class RLongArray;
}  // namespace lw::foundation

namespace lw::records {

class QornLibHostDescription;

struct QornLibPipeJob {
  static constexpr i32 kNameSize = 132;

  i32 refCount = 0;
  char nameInline[kNameSize] = {};
  char* nameHeap = nullptr;  // a name of kNameSize characters or more
  i32 mode = 0;              // 1 or 2
  i32 wordA = 0;
  i32 wordB = 0;
  QornLibHostDescription* host = nullptr;
  QornLibClient request;

  QornLibPipeJob() = default;
  ~QornLibPipeJob();
  QornLibPipeJob(const QornLibPipeJob&) = delete;
  QornLibPipeJob& operator=(const QornLibPipeJob&) = delete;

  const char* GetName() const { return nameHeap ? nameHeap : nameInline; }
  void SetName(const char* name);
};

class QornLibPipeHandle {
 public:
  QornLibRequestAddress address;
  QornLibPipeJob* job = nullptr;  // not owned
  i32 cbCode = 0;
  i32 dataType = 0;  // sent as field 32 of every request when not 0
  u32 perfFlags = 0;

  QornLibClient* GetRequest() const { return job ? &job->request : nullptr; }
  u32 HasFailed() const { return job ? job->request.HasFailed() : 0; }
  // Clears the request and starts a "PINC" record; 1.
  i32 StartPincRequest();
  // "processcontrol.<pid>.<name>" as the job's name and as field 19 of the request.
  void SetProcessControlName(const char* name);
  void SetModeSingle() { if (job) job->mode = 1; }
  void SetModeDouble() { if (job) job->mode = 2; }
  void SetJobWordA(i32 v) { if (job) job->wordA = v; }
  void SetJobWordB(i32 v) { if (job) job->wordB = v; }
  void SetCallbackCode(i32 v) { cbCode = v; }

  // Reply lookups.
  void GetReplyField(u32 id, FieldValue* value, i32 occurrence);
  void GetParameter(i32 occurrence, FieldValue* value);
  void GetParameterByName(const char* name, FieldValue* value);
  // Every field 51 of the reply, converted to a number, appended to out.
  void CollectField51(RLongArray* out);
  // The first '+' record with the tag in the reply: its bytes and length. 1 found, 0 not.
  u32 FindReplyRecord(const char* tag, const u8** data, i32* length);
};

}  // namespace lw::records
