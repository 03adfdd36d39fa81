#include "transport/pipe_exchange.h"

#include <string>

#include "platform/pipe_socket.h"
#include "platform/runtime_folder.h"
#include "platform/sleep_hook.h"
#include "transport/pipe_name.h"
#include "transport/pipe_reply.h"
#include "transport/transport_flow.h"
#include "transport/transport_limits.h"

namespace lw::transport {
namespace {

class SocketSource final : public ReplySource {
 public:
  SocketSource(int fd, u64 deadlineNs) : fd_(fd), deadlineNs_(deadlineNs) {}
  size_t Read(u8* data, size_t n) override {
    if (ended_) return 0;
    const size_t got = plat::PipeReadUpTo(fd_, data, n, deadlineNs_);
    ended_ = got < n;
    return got;
  }

 private:
  int fd_;
  u64 deadlineNs_;
  bool ended_ = false;
};

// Connects to the pipe's server, retrying while it is busy. false (flow point reported) when the pipe
// cannot be reached.
bool ConnectToPipe(const char* pipeName, plat::UniqueFd* fd) {
  const std::string folder = plat::PipeFolder();
  std::string path;
  if (!PipeSocketPath(folder, pipeName, &path)) {
    ReportFlow(kFlowPipeNameRefused, 0, kFlowKindNoCode);
    return false;
  }
  if (plat::Status s = plat::CheckPrivateFolder(folder); !s.ok()) {
    ReportFlow(kFlowPipeFolderUntrusted, s.os_error() > 0 ? s.os_error() : 0,
               s.os_error() > 0 ? kFlowKindOsError : kFlowKindNoCode);
    return false;
  }
  for (i32 attempt = 1;; ++attempt) {
    switch (plat::ConnectPipeSocket(path, fd)) {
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

void BuildPipeFrame(records::QornLibClient* client, const char* tag, u32 field, records::QornLibClient* frame) {
  frame->Clear();
  frame->StartRecord(tag);
  frame->AddLong(field, client->GetEnvironment());
  frame->EmbedRecord(client);
}

void PipeExchange(records::QornLibClient* client, const char* pipeName, const char* tag, u32 field, i32 timeoutMs) {
  const TransportLimits limits = GetTransportLimits();
  plat::UniqueFd fd;
  if (!ConnectToPipe(pipeName, &fd)) {
    SetQerrReply(client);
    return;
  }
  records::QornLibClient frame;
  BuildPipeFrame(client, tag, field, &frame);
  if (frame.GetWriteFault()) {
    SetQerrReply(client);
    return;
  }
  const i64 waitMs = timeoutMs > 0 ? timeoutMs : limits.pipeCeilingMs;
  const u64 deadline = plat::MonotonicNs() + static_cast<u64>(waitMs) * 1000000u;
  // A failed write ends the writing only: a server may have answered before it read everything.
  (void)plat::PipeWriteAll(fd.Get(), frame.GetTxBuffer(), static_cast<size_t>(frame.GetTxLength()), deadline);
  SocketSource source(fd.Get(), deadline);
  PipeReply reply = ReadPipeReply(&source, limits.maxReplyBytes);
  if (reply.length == 0) {
    ReportFlow(kFlowPipeBadReply, 0, kFlowKindNoCode);
    SetQerrReply(client);
    return;
  }
  client->SetReply(reply.bytes.get(), reply.length);
}

}  // namespace lw::transport
