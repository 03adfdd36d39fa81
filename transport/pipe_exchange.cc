#include "transport/pipe_exchange.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/field_head.h"
#include "platform/folder_watch.h"
#include "platform/pipe_socket.h"
#include "platform/runtime_folder.h"
#include "platform/clock.h"
#include "transport/pipe_name.h"
#include "transport/pipe_reply.h"
#include "transport/base/transport_flow.h"
#include "transport/base/transport_limits.h"

namespace lw::transport {
namespace {

class SocketSource final : public ReplySource {
 public:
  SocketSource(int fd, u64 deadlineNs) : fd_(fd), deadlineNs_(deadlineNs) {}
  size_t Read(u8* data, size_t n) override {
    if (ended_ || n == 0) return 0;
    size_t got = 0;
    bool wait = first_;
    first_ = false;
    if (wait && n < sizeof ahead_) {
      // The first read waits for the server's answer to begin, and takes what of it arrived beyond the
      // n bytes asked for: a short reply comes whole with its header.
      aheadEnd_ = plat::PipeReadAtLeast(fd_, ahead_, n, sizeof ahead_, deadlineNs_, true);
      ended_ = aheadEnd_ < n;
      wait = false;
    }
    if (aheadAt_ < aheadEnd_) {
      got = std::min(n, aheadEnd_ - aheadAt_);
      std::memcpy(data, ahead_ + aheadAt_, got);
      aheadAt_ += got;
    }
    if (got < n && !ended_) {
      got += plat::PipeReadUpTo(fd_, data + got, n - got, deadlineNs_, wait);
      ended_ = got < n;
    }
    return got;
  }

 private:
  int fd_;
  u64 deadlineNs_;
  bool ended_ = false;
  bool first_ = true;
  // Bytes read ahead by the first read, not yet handed out.
  u8 ahead_[4096];
  size_t aheadAt_ = 0;
  size_t aheadEnd_ = 0;
};

// The pipe folder as last checked, kept open for the next connection: the check walks the way from the
// root down (a score of system calls, where the connection itself takes five). It serves again only while
// it is still what the check found: the same folder (device and number) at its path, no link, with the
// same owner, group and rights, and the runtime folder above it unchanged in the same way. Anything else
// (a folder made open to others, moved, replaced by a link or removed, another runtime folder) checks the
// way again. Connections go through the descriptor itself, so a folder put in its place is never asked.
//
// A watch on both folders, set after the check, says in one read that neither changed rights, owner or
// group, nor moved. It cannot see a folder removed while held open (nor a folder above both moving them
// along), so when no server answers through a watched folder, the paths are looked at before "no
// server" is said.
struct CheckedPipeFolder {
  std::string path;
  std::shared_ptr<const plat::UniqueFd> dir;
  struct stat folder {};
  struct stat runtime {};
  plat::FolderWatch watch;
  bool watched = false;
};

bool SameFolder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid;
}

std::mutex& CheckedPipeFolderMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

CheckedPipeFolder& LastCheckedPipeFolder() {
  static CheckedPipeFolder* held = new CheckedPipeFolder;
  return *held;
}

// Whether the paths still lead to the folders the check found, unchanged.
bool PathsLeadTo(const std::string& folder, const std::string& runtime, const CheckedPipeFolder& checked) {
  struct stat atPath {}, above {};
  return ::lstat(folder.c_str(), &atPath) == 0 && SameFolder(atPath, checked.folder) &&
         ::lstat(runtime.c_str(), &above) == 0 && SameFolder(above, checked.runtime);
}

// The pipe folder `folder` (PipeFolder()) opened through the check, or as last checked while unchanged.
// byWatch: a watched folder serves on its watch's word (*watched says whether it did); otherwise its
// paths are looked at.
plat::Status OpenPipeFolder(const std::string& folder, bool byWatch, std::shared_ptr<const plat::UniqueFd>* out,
                            bool* watched) {
  *watched = false;
  // The runtime folder's path, made only where the paths are looked at: a watched folder serves without.
  const auto runtimeOf = [&folder] {
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : folder.substr(0, slash);
  };
  {
    std::lock_guard<std::mutex> lock(CheckedPipeFolderMutex());
    CheckedPipeFolder& held = LastCheckedPipeFolder();
    if (held.dir && held.path == folder) {
      if (held.watched && byWatch) {
        if (!held.watch.MayHaveChanged()) {
          *out = held.dir;
          *watched = true;
          return plat::Status::Ok();
        }
        held = CheckedPipeFolder();  // changed: checked again below
      } else if (PathsLeadTo(folder, runtimeOf(), held)) {
        *out = held.dir;
        return plat::Status::Ok();
      }
    }
  }
  plat::UniqueFd dir;
  plat::Status s = plat::OpenRuntimeSubFolder("pipe", false, &dir);
  if (!s.ok()) return s;
  const std::string runtime = runtimeOf();
  auto opened = std::make_shared<const plat::UniqueFd>(std::move(dir));
  CheckedPipeFolder checked;
  if (::fstat(opened->Get(), &checked.folder) == 0 && ::lstat(runtime.c_str(), &checked.runtime) == 0) {
    checked.path = folder;
    checked.dir = opened;
    // Watched only when, with the watch set, the paths still lead to what the check found and the
    // runtime folder is the one above the folder held.
    struct stat parent {};
    checked.watched = checked.watch.Start(opened->Get()) && PathsLeadTo(folder, runtime, checked) &&
                      ::fstatat(opened->Get(), "..", &parent, 0) == 0 && SameFolder(parent, checked.runtime);
    std::lock_guard<std::mutex> lock(CheckedPipeFolderMutex());
    LastCheckedPipeFolder() = std::move(checked);
  }
  *out = std::move(opened);
  return plat::Status::Ok();
}

// Connects to the pipe's server, retrying while it is busy. false (flow point reported) when the pipe
// cannot be reached.
bool ConnectToPipe(const char* pipeName, plat::UniqueFd* fd) {
  const std::string folder = plat::PipeFolder();
  std::string path;
  if (!PipeSocketPath(folder, pipeName, &path)) {
    ReportFlow(kFlowPipeNameRefused, 0, kFlowKindNoCode);
    return false;
  }
  std::shared_ptr<const plat::UniqueFd> dir;
  bool watched = false;
  auto open = [&](bool byWatch) {
    plat::Status s = OpenPipeFolder(folder, byWatch, &dir, &watched);
    if (!s.ok()) {
      ReportFlow(kFlowPipeFolderUntrusted, s.os_error() > 0 ? s.os_error() : 0,
                 s.os_error() > 0 ? kFlowKindOsError : kFlowKindNoCode);
    }
    return s.ok();
  };
  if (!open(true)) return false;
  const std::string name = path.substr(folder.size() + 1);
  for (i32 attempt = 1;; ++attempt) {
    switch (plat::ConnectPipeSocketAt(dir->Get(), name, path, fd)) {
      case plat::PipeConnect::kConnected:
        return true;
      case plat::PipeConnect::kBusy:
        if (attempt >= kPipeConnectAttempts) {
          ReportFlow(kFlowPipeBusy, 0, kFlowKindNoCode);
          return false;
        }
        plat::SleepMs(kPipeBusyPauseMs);
        break;
      case plat::PipeConnect::kNoServer:
        if (watched) {
          // The folder may be gone, or another in its place: its paths say, and a folder found anew is
          // tried once more.
          const std::shared_ptr<const plat::UniqueFd> tried = dir;
          if (!open(false)) return false;
          if (dir != tried) {
            --attempt;
            break;
          }
        }
        ReportFlow(kFlowPipeNoServer, 0, kFlowKindNoCode);
        return false;
      case plat::PipeConnect::kUntrusted:
        ReportFlow(kFlowPipeUntrustedPeer, 0, kFlowKindNoCode);
        return false;
      case plat::PipeConnect::kFailed:
        ReportFlow(kFlowPipeConnectFailed, 0, kFlowKindNoCode);
        return false;
    }
  }
}

}  // namespace

namespace {
constexpr u8 kPlus = '+';

// The length of the whole record at p when there is one (a length word 8.. within n bytes), else 0.
u64 RecordLengthAt(const u8* p, i64 n) {
  if (n < records::wire::kRecordHeaderBytes) return 0;
  const u32 length = records::wire::LoadRecordLength(p);
  return (length >= records::wire::kRecordHeaderBytes && length <= static_cast<u64>(n)) ? length : 0;
}
}  // namespace

PipeFrame::PipeFrame(records::QornLibClient* client, const char* tag, u32 field) {
  // Room for the head and two records with their '+' at once: a request of one record and a reply held
  // take no further allocation.
  pieces_.reserve(5);
  pieces_.push_back({head_, sizeof head_});
  length_ = sizeof head_;
  if (client->GetTxLength() > 0) AddRecords(client->GetTxBuffer(), client->GetTxWritePos());
  // The reply held: the receive buffer, else reply set 0 when that is a record (a row of an "ARAY"
  // reply is none).
  const u8* rx = client->GetRxFields() ? client->GetRxFields() - 8 : nullptr;
  if (rx && client->GetRxEnd() > rx) {
    AddRecords(rx, client->GetRxEnd());
  } else if (records::QornLibReplySet* set = client->GetReplySet(0)) {
    const u8* d = set->GetData();
    if (d && RecordLengthAt(d, set->GetLength()) > 0) AddRecords(d, d + set->GetLength());
  }
  std::memcpy(head_, tag, 4);
  records::wire::StoreRecordLength(head_, static_cast<u32>(length_ > 0xFFFFFFFFu ? 0 : length_));
  // Behind the header, the environment as an 'E' field.
  u8* const environment = head_ + records::wire::kRecordHeaderBytes;
  environment[0] = 'E';
  environment[records::wire::kTypeByte] = static_cast<u8>(field);
  foundation::StoreU32(environment + records::wire::FieldHeadSize('E'), client->GetEnvironment());
}

void PipeFrame::AddRecords(const u8* data, const u8* end) {
  for (const u8* p = data; p < end;) {
    const u64 length = RecordLengthAt(p, end - p);
    if (length == 0) break;
    pieces_.push_back({&kPlus, 1});
    pieces_.push_back({p, static_cast<size_t>(length)});
    length_ += 1 + length;
    p += length;
  }
}

void BuildPipeFrame(records::QornLibClient* client, const char* tag, u32 field, records::QornLibClient* frame) {
  frame->Clear();
  frame->StartRecord(tag);
  frame->AddLong(field, client->GetEnvironment());
  frame->EmbedRecord(client);
}

void PipeExchange(records::QornLibClient* client, const char* pipeName, const char* tag, u32 field, i32 timeoutMs) {
  const TransportLimits limits = GetTransportLimits();
  // A client whose writers failed holds an incomplete record: it is never sent.
  if (client->GetWriteFault()) {
    ReportFlow(kFlowIncompleteRequest, 0, kFlowKindNoCode);
    SetQerrReply(client);
    return;
  }
  plat::UniqueFd fd;
  if (!ConnectToPipe(pipeName, &fd)) {
    SetQerrReply(client);
    return;
  }
  const PipeFrame frame(client, tag, field);
  if (frame.length() > INT32_MAX) {
    SetQerrReply(client);
    return;
  }
  const i64 waitMs = timeoutMs > 0 ? timeoutMs : limits.pipeCeilingMs;
  const u64 deadline = plat::MonotonicNs() + static_cast<u64>(waitMs) * 1000000u;
  // A failed write ends the writing only: a server may have answered before it read everything.
  (void)plat::PipeWriteAll(fd.Get(), frame.pieces().data(), frame.pieces().size(), deadline);
  // The frame points into the client's buffers: the reply replaces them only now.
  SocketSource source(fd.Get(), deadline);
  const i32 taken = ReadPipeReplyInto(&source, limits.maxReplyBytes,
                                      [&](i32 length) { return client->NewReplyBuffer(length); });
  if (taken == 0) {
    ReportFlow(kFlowPipeBadReply, 0, kFlowKindNoCode);
    SetQerrReply(client);
  }
}

}  // namespace lw::transport
