/*
 * Offers a client's transmit record to an entry point in a shared library and installs the answer
 * in the client. RouteThroughMesh gets the entry points from LoadOnce, names the request in a QERQ
 * envelope, has BuildRuleRecord fill the rule's record, and calls out with a stack buffer for the
 * reply. The load result and function pointers live in one process-wide MeshLibrary, so the first
 * routing under a rule pays for the load and later ones read its state. Each reply goes to the
 * client before ReleaseReply runs, since its bytes may be gone afterwards.
 */
#include "records/tools/mesh_routing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/values/rstring.h"
#include "platform/dynamic_library.h"
#include "platform/exe_path.h"
#include "records/tools/qe_app_rule.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_host_description.h"
#include "records/client/record_dictionary.h"

namespace lw::records {

namespace {

using ExecuteCall = i32 (*)(const u8*, i32, u8**, i32*, const u8*, const u8*, i32, void*, void*);
using FreeReply = void (*)(u8*);

// The function pointers are written under lock and published by the release store to state. A
// reader that sees a nonzero state through an acquire load therefore sees the pointers too.
struct MeshLibrary {
  std::mutex lock;
  std::atomic<i32> state{0};  // 0 not tried, 1 loaded, -1 failed (never tried again)
  ExecuteCall execute = nullptr;
  FreeReply freeReply = nullptr;
  std::string folderOverride;
  i32 attempts = 0;
  // Never unloaded: calls and replies may still be in flight. (Only the test seam loads more than one.)
  std::vector<std::unique_ptr<plat::DynamicLibrary>> libraries;
};

// Allocated once and never deleted, so a request still running while the process exits does not
// meet a destroyed mutex.
MeshLibrary& Mesh() {
  static MeshLibrary* mesh = new MeshLibrary;
  return *mesh;
}

// Only a file nobody but its owner can change, owned by root or by us, is loaded.
bool Trustworthy(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the mode and owner checked are those of the target file.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return st.st_uid == 0 || st.st_uid == geteuid();
}

// Double-checked load: once state is nonzero, callers skip the mutex. It returns null unless the
// load succeeded, and then leaves *freeReply alone.
ExecuteCall LoadOnce(FreeReply* freeReply) {
  MeshLibrary& m = Mesh();
  i32 s = m.state.load(std::memory_order_acquire);
  if (s == 0) {
    std::lock_guard<std::mutex> guard(m.lock);
    // A thread that waited for the lock may find the load already done. Relaxed order is enough
    // because the mutex orders this read.
    s = m.state.load(std::memory_order_relaxed);
    if (s == 0) {
      ++m.attempts;
      const std::string folder = m.folderOverride.empty() ? plat::ExeFolder() : m.folderOverride;
      const std::string path = folder + "/" + internal::kLibraryName;
      // Failure is assumed first, so a bad folder, a refused file, a failed load or a missing
      // execute symbol all end up stored as -1.
      s = -1;
      if (!folder.empty() && folder[0] == '/' && Trustworthy(path)) {
        auto library = std::make_unique<plat::DynamicLibrary>();
        if (library->Load(path).ok()) {
          m.execute = reinterpret_cast<ExecuteCall>(library->Symbol("Skarrow_ExecuteCall"));
          m.freeReply = reinterpret_cast<FreeReply>(library->Symbol("Skarrow_FreeReply"));
        }
        if (m.execute) {
          // Without this the DynamicLibrary object would be destroyed at the end of the block
          // while m.execute still pointed into it. A missing free function does not prevent
          // success; ReleaseReply handles that case.
          m.libraries.push_back(std::move(library));
          s = 1;
        }
      }
      m.state.store(s, std::memory_order_release);
    }
  }
  if (s != 1) return nullptr;
  *freeReply = m.freeReply;
  return m.execute;
}

// Frees only a block that the library put in place of the caller's buffer; the stack buffer itself
// must never reach either free function.
void ReleaseReply(u8* reply, const u8* callerBuffer, FreeReply freeReply) {
  if (!reply || reply == callerBuffer) return;
  if (freeReply) {
    freeReply(reply);
  } else {
    std::free(reply);
  }
}

// The request's name for the envelope: field 3 of "BUCK", field 8 of "DATI" (left out when empty),
// "?" for any other request.
void AddEnvelopeName(QornLibClient* envelope, const u8* request, i32 length) {
  if (length < 8) {
    envelope->AddCString(106, "?");
    return;
  }
  u32 field = 0;
  if (wire::TagIs(request, "BUCK")) {
    field = 3;
  } else if (wire::TagIs(request, "DATI")) {
    field = 8;
  }
  if (field == 0) {
    envelope->AddCString(106, "?");
    return;
  }
  RString name = dict::FieldText(request, length, field);
  // A name is cut to 8191 bytes.
  const i32 n = name.GetLength() < internal::kReplyBufferSize - 1 ? name.GetLength() : internal::kReplyBufferSize - 1;
  if (n > 0) envelope->AddString(106, reinterpret_cast<const u8*>(name.GetText()), n);
}

// The record is kept with the rule, so changes to RuleId or Exec after the first routing do not
// reach the library.
void BuildRuleRecord(QEAppRule* rule) {
  QornLibClient& record = rule->Record;
  if (record.GetTxLength() > 0) return;  // built once and reused
  record.StartRecord("RULE");
  if (rule->RuleId != 0) record.AddLong(121, static_cast<u32>(rule->RuleId));
  if (rule->ExecFlag && rule->Exec) {
    QornLibClient exec;
    exec.StartRecord("EXEC");
    const QornLibHostSpec& connection = rule->Exec->connection;
    exec.AddString(120, reinterpret_cast<const u8*>(connection.hostName),
                   static_cast<i32>(strnlen(connection.hostName, sizeof connection.hostName)));
    exec.AddLong(122, static_cast<u32>(connection.port));
    record.EmbedRecord(&exec);
  }
}

}  // namespace

// Declared in records/testing/records_test_access.h; nothing of the product calls them.
namespace testing {

// Earlier libraries stay in the list and loaded; only the pointers and the state are forgotten, so
// the next routing tries again.
void ResetMeshRouting(const std::string& folder) {
  MeshLibrary& m = Mesh();
  std::lock_guard<std::mutex> guard(m.lock);
  m.folderOverride = folder;
  m.execute = nullptr;
  m.freeReply = nullptr;
  m.attempts = 0;
  m.state.store(0, std::memory_order_release);
}

i32 MeshLoadAttempts() {
  MeshLibrary& m = Mesh();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.attempts;
}

}  // namespace testing

u32 RouteThroughMesh(QornLibClient& client, i32* result) {
  QEAppRule* const rule = client.GetAppRule();
  QornLibHostDescription* const host = client.GetHost();
  const u8* const tx = client.GetTxBuffer();
  // Tested before LoadOnce, so a client without a rule does not use up the single load attempt.
  if (!rule) return 0;
  FreeReply freeReply = nullptr;
  ExecuteCall execute = LoadOnce(&freeReply);
  if (!execute) return 0;

  const i32 length = client.GetTxLength();
  QornLibClient envelope;
  envelope.StartRecord("QERQ");
  if (length >= 4) envelope.AddString(105, tx, 4);
  AddEnvelopeName(&envelope, tx, length);
  if (host) host->AddHostRecord(&envelope);
  BuildRuleRecord(rule);

  u8 buffer[internal::kReplyBufferSize];
  u8* reply = buffer;
  i32 replySize = internal::kReplyBufferSize;
  const i32 code = execute(tx, length, &reply, &replySize, rule->Record.GetTxBuffer(),
                           envelope.GetTxBuffer(), envelope.GetTxLength(), nullptr, nullptr);
  if (result) *result = code;
  // The client's reply stays as it was, but the library may have replaced the block even when
  // declining, so it is still released.
  if (code == internal::kNotHandled) {
    ReleaseReply(reply, buffer, freeReply);
    return 0;
  }
  // Code 0 means no reply, and whatever reply the client already held remains.
  if (code != 0) {
    if (!reply || replySize <= 0) {
      // No reply, or a size no reply can have: the reply is empty.
      client.SetReply(nullptr, 0);
    } else {
      // A reply in our buffer cannot be longer than the buffer, whatever size the library claims.
      if (reply == buffer && replySize > internal::kReplyBufferSize) replySize = internal::kReplyBufferSize;
      client.SetReply(reply, replySize);
    }
  }
  ReleaseReply(reply, buffer, freeReply);
  return 1;
}

}  // namespace lw::records
