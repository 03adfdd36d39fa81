// The "TUEV" event of a flow point's first report, and its delivery to the optional mesh library.
//
// The mesh library ("Skarrow.dll", an ELF object under its historic name) is loaded only from the
// program's own folder by absolute path, and only when nobody but its owner (root or us) can change it.
// Its event export is cached once found; a missing library or export is looked for again at the next
// event. The library is never unloaded: a call may still be running on another thread.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/diagnostics/debug_frame.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/diagnostics/flow_internal.h"
#include "exchange/machine/machine_id.h"
#include "platform/dynamic_library.h"
#include "platform/exe_path.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

namespace {

constexpr const char* kMeshLibraryName = "Skarrow.dll";
constexpr const char* kEventExport = "Skarrow_SendToTUEV2";

// int Skarrow_SendToTUEV2(0, record, length, 1, 261, installation id (16 bytes), 0, 0)
using SendEventFn = int (*)(int, const void*, int, int, int, const void*, int, int);

struct MeshEvents {
  std::mutex lock;
  std::atomic<SendEventFn> send{nullptr};
  std::string folderOverride;
  std::vector<std::unique_ptr<plat::DynamicLibrary>> loaded;  // kept for the life of the process
};

MeshEvents& Mesh() {
  static MeshEvents* mesh = new MeshEvents;
  return *mesh;
}

bool Trustworthy(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

SendEventFn FindSendEvent() {
  MeshEvents& m = Mesh();
  SendEventFn send = m.send.load(std::memory_order_acquire);
  if (send != nullptr) return send;
  std::lock_guard<std::mutex> hold(m.lock);
  send = m.send.load(std::memory_order_relaxed);
  if (send != nullptr) return send;
  const std::string folder = m.folderOverride.empty() ? plat::ExeFolder() : m.folderOverride;
  if (folder.empty() || folder[0] != '/') return nullptr;
  const std::string path = folder + "/" + kMeshLibraryName;
  if (!Trustworthy(path)) return nullptr;
  auto library = std::make_unique<plat::DynamicLibrary>();
  if (!library->Load(path).ok()) return nullptr;
  send = reinterpret_cast<SendEventFn>(library->Symbol(kEventExport));
  if (send == nullptr) return nullptr;  // unloaded again: nothing of it was called
  m.loaded.push_back(std::move(library));
  m.send.store(send, std::memory_order_release);
  return send;
}

i32 Send(records::QornLibClient* record, const u8 installationId[16]) {
  SendEventFn send = FindSendEvent();
  if (send == nullptr) return 0;
  u8 id[16];
  std::memcpy(id, installationId, sizeof id);
  return send(0, record->GetTxBuffer(), record->GetTxLength(), 1, 261, id, 0, 0);
}

struct FrameEmbedder {
  records::QornLibClient* event;
};

bool EmbedFrame(records::QornLibClient* frame, void* context) {
  auto* e = static_cast<FrameEmbedder*>(context);
  e->event->EmbedRecord(frame);
  return e->event->GetTxLength() < internal::kEventFrameLimit;
}

void StartEvent(records::QornLibClient* record, bool known, const u8 installationId[16]) {
  if (record->GetTxRecordLength() < 8 || record->GetTxLength() == 0) record->StartRecord("TUEV");
  record->AddLong(100, 1001);
  record->AddLong(102, 36);
  record->AddLong(103, 604800);
  record->AddMacAddress(106, 1);
  record->AddLong(300, 17);
  record->AddDateTimeNow(303);
  record->AddLong(304, plat::CurrentProcessId());
  u32 firstWord;
  std::memcpy(&firstWord, installationId, sizeof firstWord);
  if (known && firstWord != 0) record->AddFourLongs(107, installationId);
  // The machine's identity: the first one this process computed.
  record->AddCString(113, ProcessMachineIdText());
}

}  // namespace

namespace internal {

void ForwardFirstReport(const FlowLine& line, const u8 installationId[16]) {
  records::QornLibClient event;
  StartEvent(&event, true, installationId);
  char text[kErrorTextSize];
  ErrorTextFor(line.code, line.kind, text);
  event.AddLong(301, 261);
  event.AddLong(308, line.threadId);
  event.AddLong(369, line.flowPoint);
  event.AddLong(370, static_cast<u32>(line.code));
  event.AddLong(371, static_cast<u32>(line.kind));
  event.AddCString(350, text);
  if (event.GetTxLength() < kEventFrameLimit) {
    records::QornLibClient frame;
    FrameEmbedder embedder{&event};
    ForEachThreadFrame(&frame, &EmbedFrame, &embedder);
  }
  (void)Send(&event, installationId);
}

}  // namespace internal

void StartEventRecord(records::QornLibClient* record) {
  if (record == nullptr) return;
  u32 flags = 0;
  u8 installationId[16];
  const bool known = internal::ReadFlowFlags(&flags, installationId);
  StartEvent(record, known, installationId);
}

i32 SendEventToMesh(records::QornLibClient* record) {
  if (record == nullptr) return 0;
  u32 flags = 0;
  u8 installationId[16];
  (void)internal::ReadFlowFlags(&flags, installationId);
  return Send(record, installationId);
}

}  // namespace lw::exchange

namespace lw::exchange::testing {

void SetMeshFolder(const std::string& folder) {
  MeshEvents& m = Mesh();
  std::lock_guard<std::mutex> hold(m.lock);
  m.folderOverride = folder;
  m.send.store(nullptr, std::memory_order_release);
}

}  // namespace lw::exchange::testing
