// QornLibPinnedRequest: a "PINB" request that a worker thread sends again, in the background, every time
// the program calls Start, posting a message to the program's queue after each send. Identical repeats
// are answered from the host's reply cache. Between sends the program reads the latest reply through
// the getters.
//
// The handle is the pipe request handle of the record layer (its address, job pointer and words); the
// job is shared by the handle and the worker through a shared_ptr. Everything both threads touch
// (sequence, post target, message, stop and running flags, the record and the reply) lives in the job
// under its mutex; the worker never touches the handle. It sends a copy of the record without the lock
// and installs the reply under it, so Start and the getters never wait for the network.
//
// Destroying the handle stops the worker: after the destructor returns nothing more is posted; a worker
// inside a send ends when the send ends and frees the job then. The handle's address is the message's
// wParam, so a handle is neither copied nor moved.
//
// The post target's queue must outlive the handle (a thread's own queue lives as long as the thread).
//
// Thread safety: one handle is used by one program thread at a time; the worker runs beside it. Pointers
// returned by the getters stay valid until the next reply is installed (after the next posted message).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/message_queue.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_pipe_handle.h"
#include "records/client/qorn_lib_request_address.h"

namespace lw::transport {

class QornLibHost;

// Where the message after each send goes: a message queue (the queue of the thread that reads the reply)
// and the window handle the message carries.
struct PostTarget {
  plat::MessageQueue* queue = nullptr;
  uintptr_t window = 0;
};

class QornLibPinnedJob : public records::QornLibPipeJob {
 public:
  // Cache modes (the record layer's mode word).
  static constexpr i32 kCacheLookup = 0;  // look the request up before sending
  static constexpr i32 kCacheStore = 1;   // also store after a successful send step
  static constexpr i32 kCacheNone = 2;    // never look up
  static constexpr std::chrono::milliseconds kIdleEnd{30000};

  // Starts the worker: the function runs it on a new thread; false when no thread could be made.
  using WorkerStarter = std::function<bool(std::function<void()>)>;

  QornLibPinnedJob();
  ~QornLibPinnedJob();

  // Jobs alive in the process (the handle's and the workers' references both keep one alive).
  static i32 LiveCount();

  std::mutex mu;
  std::condition_variable wake;
  i32 sequence = 1;
  PostTarget target;
  u32 message = 0;
  uintptr_t handleAddress = 0;  // the wParam of every post; never dereferenced by the worker
  records::QornLibRequestAddress sendAddress;
  u32 field32 = 0;
  u32 timing = 0;
  bool stop = false;
  bool running = false;
  std::chrono::milliseconds idleEnd = kIdleEnd;
  WorkerStarter starter;
  QornLibHost* transportHost = nullptr;
  char constructionName[kNameSize] = {};  // the client's label points here
};

// The context of work done on behalf of a request: its descriptor (an identity record) and the request
// itself, either or both null.
struct PinnedContext {
  const u8* descriptor = nullptr;
  records::QornLibClient* parent = nullptr;
};

class QornLibPinnedRequest : public records::QornLibPipeHandle {
 public:
  // Work on behalf of a request: the environment number and caller identity come from the descriptor (an
  // identity record) when given, else from fields 107 and 110 of the parent request.
  QornLibPinnedRequest(QornLibHost* host, const char* name, const u8* descriptor,
                       records::QornLibClient* parent);
  // No host and no name; *environment is used when neither descriptor nor parent gives one.
  QornLibPinnedRequest(const u8* descriptor, const u32* environment, records::QornLibClient* parent);
  // The same as (host, name, descriptor, parent) with the two taken from a context; without a host.
  QornLibPinnedRequest(QornLibHost* host, const char* name, const PinnedContext& context);
  QornLibPinnedRequest(const char* name, const PinnedContext& context);
  ~QornLibPinnedRequest();
  QornLibPinnedRequest(const QornLibPinnedRequest&) = delete;
  QornLibPinnedRequest& operator=(const QornLibPinnedRequest&) = delete;

  // Asks for one more send: field 32 when set, the target and message kept, the sequence + 1, and the
  // worker started when it is not running. 1; 0 when the worker could not be started.
  i32 Start(PostTarget target, u32 message);
  // The same, posting to the calling thread's queue.
  i32 Start(uintptr_t window, u32 message);

  void SetHost(QornLibHost* host);
  // Clears the record (and the reply) and starts a new "PINB" record.
  void Reset();
  // The job's name; field 19.
  void SetName(const char* text);
  // Field 18, 32 bytes.
  void SetKey32(const u8* key);
  // A name of 1 to 132 characters: field 70 = name, field 71 = value (null: empty).
  void AddNamedValue(const char* name, const char* value);
  // A text of 1 to 132 characters: field 66.
  void SetText66(const char* text);
  void AddText(u32 field, const char* text);
  void AddLong(u32 field, u32 value);
  // AddLong; for field 32 the value also becomes the field-32 value.
  void SetLong(u32 field, u32 value);
  // Field 32 when set, then the record announced to the LAN through the host.
  void Flood();

  void SetCacheMode(i32 mode);
  void SetTiming(u32 on);
  // Tests: how long the worker waits for a new sequence before it ends, and how it is started.
  void SetIdleEnd(std::chrono::milliseconds idle);
  void SetWorkerStarter(QornLibPinnedJob::WorkerStarter starter);

  // Getters over the latest reply.
  i32 HasReply();
  // The value after the field 70 holding the name ('E' values as decimal text); no match: the reply's
  // start and length 0; null for a null or empty name.
  const u8* GetValueByName(const char* name, i32* length);
  // 1 and the field that follows the field 70 holding the name, else 0.
  i32 FindNamedField(const char* name, u32* field, const u8** data, i32* length, u8* type);
  const u8* GetValueByIndex(i32 n, i32* length);

  // The bytes of the record now (a copy, under the job's lock).
  std::vector<u8> RecordBytes();
  bool WorkerRunning();

 private:
  void Init(QornLibHost* host, const char* name);
  QornLibPinnedJob& Job() { return *shared_; }

  std::shared_ptr<QornLibPinnedJob> shared_;
  std::vector<char> number_;  // the decimal text of an 'E' value returned by GetValueByName
};

}  // namespace lw::transport
