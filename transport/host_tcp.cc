// The host roads: road choice, the TCP road with its connection, login, negotiation and reply reading.
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "exchange/diagnostics/debug_frame.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/codec/field_head.h"
#include "records/tools/scrambled_frame.h"
#include "transport/host_login.h"
#include "transport/host_socket.h"
#include "transport/host_transport.h"
#include "transport/mail_sink.h"
#include "transport/pipe_reply.h"
#include "transport/host_wire.h"
#include "transport/qorn_lib_host.h"
#include "transport/base/transport_flow.h"
#include "transport/base/transport_limits.h"

namespace lw::transport {

using internal::Clock;

namespace {

// A reply header is a four-byte tag and a length word that counts these 8 bytes too: a bare "QEOF"
// has length 8 and no body.
constexpr i32 kHeaderSize = 8;
constexpr i32 kColumnArea = 512;  // "COLD" and "QOER" bodies
constexpr i32 kRowArea = 5120;    // "ROWA" bodies
// Counted within one ReadReply call, so a request whose connection keeps dropping goes out at most
// four times there: the first sending and three more.
constexpr i32 kMaxReconnects = 3;
constexpr i64 kReplyRoomAhead = 16 << 20;

// Reads four bytes of p whatever they hold, so the caller must know they exist; Transact tests the
// length before it calls this.
bool TagIs(const u8* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// Bit 2 is added to the status bits already set. After a time-out inside a body, which sets bit 1
// first, the client ends with 3.
void SetUnreachable(records::QornLibClient* client, records::QornLibErrorBlock* status) {
  client->SetStatus(client->GetStatus() | 2u);
  if (status) status->SetLogicalError(records::QornLibErrorBlock::kHostOffline);
}

void SetErrorPlace(records::QornLibErrorBlock* status, const char* line) {
  if (!status) return;
  std::snprintf(status->Routine, sizeof status->Routine, "%s", "QORNHost::GetSocketTCP");
  std::snprintf(status->Line, sizeof status->Line, "%s", line);
}

// The parameters a debug frame tracks while a node is connected to.
struct NodeParams {
  // The port is copied into a member because portParam_ is given its address, while name_ is given
  // the node's own text; the node must therefore outlive this object.
  NodeParams(exchange::DebugFrame* frame, HostSpec* node)
      : frame_(frame),
        port_(node->port()),
        name_(110, "HostName", exchange::kDebugValueText, node->hostName(), HostSpec::kNameSize),
        portParam_(112, "HostPort", exchange::kDebugValueLong, &port_) {
    frame_->AddParam(&name_);
    frame_->AddParam(&portParam_);
  }
  // Users declare the frame before this object, so this destructor runs while the frame still
  // exists.
  ~NodeParams() {
    frame_->RemoveParam(&portParam_);
    frame_->RemoveParam(&name_);
  }
  // A copy's destructor would remove parameters that the copy had never added to the frame.
  NodeParams(const NodeParams&) = delete;
  NodeParams& operator=(const NodeParams&) = delete;

 private:
  exchange::DebugFrame* frame_;
  i32 port_;
  exchange::DebugFrameParam name_;
  exchange::DebugFrameParam portParam_;
};

// Reads and throws away n bytes, keeping the first keep of them in area.
bool ReadBody(int fd, u8* area, i64 keep, i64 n, Clock::time_point deadline, int waitMs, int* outcome) {
  i32 wsa = 0;
  // Only min(n, keep) bytes of area are filled; the rest stays uninitialised. With n = 600 and
  // keep = 512, area gets 512 bytes and the sink takes 88.
  const i64 first = n < keep ? n : keep;
  if (internal::RecvAll(fd, area, first, deadline, outcome, &wsa, waitMs) != first) return false;
  u8 sink[4096];
  // The surplus has to be read off, or the next header would be taken from the middle of this
  // body. With n = 10000 and keep = 5120 the parts are 4096 and 784.
  for (i64 left = n - first; left > 0;) {
    const i64 part = left < static_cast<i64>(sizeof sink) ? left : static_cast<i64>(sizeof sink);
    if (internal::RecvAll(fd, sink, part, deadline, outcome, &wsa, waitMs) != part) return false;
    left -= part;
  }
  return true;
}

}  // namespace

bool QornLibHost::HasSocket() {
  // Waits for a running request to end, since TcpRoad holds this lock from its first step to its
  // reply.
  std::lock_guard<std::mutex> lock(exchange_);
  return socket > 0;
}

i32 QornLibHost::ReadReplyFrom(int fd, records::QornLibClient* client, records::QornLibErrorBlock* status,
                               i32 waitMs) {
  std::lock_guard<std::mutex> lock(exchange_);
  // The kept connection is closed before its descriptor is overwritten, which would otherwise leak
  // it.
  CloseSocketLocked();
  const std::shared_ptr<const HostSetup> setup = Setup();
  // The host takes over fd: it stays as the kept connection after a good reply, and the failure
  // paths of ReadReply close it.
  socket = fd;
  socketGeneration_ = setup->connectionGeneration;
  client->ResetEndOfData();
  client->SetReply(nullptr, 0);
  // There is no request to repeat, hence the null request and no resending. waitMs sets the
  // overall deadline, while the client's own time-out still bounds each wait.
  return ReadReply(client, status, nullptr, 0, false, Clock::now() + std::chrono::milliseconds(waitMs), *setup);
}

void QornLibHost::CloseSocket() {
  std::lock_guard<std::mutex> lock(exchange_);
  CloseSocketLocked();
}

// The caller must hold exchange_.
void QornLibHost::CloseSocketLocked() {
  if (socket > 0) close(socket);
  // Zero stands for no connection and makes a second call harmless; closing the old number again
  // could hit a descriptor opened since.
  socket = 0;
}

i32 QornLibHost::GetLevel() {
  const std::shared_ptr<const HostSetup> setup = Setup();
  std::lock_guard<std::mutex> lock(exchange_);
  // Level 0 means not negotiated yet. Negotiate leaves a nonzero level even when it fails, so the
  // probe is not repeated on later calls.
  if (protocolLevel == 0) Negotiate(*setup);
  return protocolLevel;
}

i32 QornLibHost::Renegotiate() {
  const std::shared_ptr<const HostSetup> setup = Setup();
  std::lock_guard<std::mutex> lock(exchange_);
  // Probes even when a level is known. The kept connection is left alone; the new level shows in
  // the next hello.
  Negotiate(*setup);
  return protocolLevel;
}

// Called with the exchange lock held.
void QornLibHost::Negotiate(const HostSetup& setup) {
  // Set first, so that every early exit below leaves level 2: if all nodes refuse the connection,
  // the host goes on with 2.
  protocolLevel = 2;
  // A preset level saves the probe: nothing is sent.
  if (setup.spec->presetLevel() != 0) {
    protocolLevel = setup.spec->presetLevel();
    return;
  }
  Trace("\nNegotiating Protcol\n");
  const TransportLimits limits = GetTransportLimits();
  // The first node that accepts a connection decides the level, even if its answer is wrong or
  // missing; later nodes are tried only when this one cannot be resolved or connected to.
  for (HostSpec* node = setup.spec.get(); node; node = node->next()) {
    if (!node->hostName()[0]) continue;
    exchange::DebugFrame frame("QornLibHost::Negotiate");
    NodeParams params(&frame, node);
    sockaddr_in address;
    if (!node->Resolve(&address)) {
      ReportFlow(kFlowProbeConnect, internal::kWsaAddrNotAvail, kFlowKindSocket);
      continue;
    }
    i32 wsa = 0;
    int fd = internal::OpenSocket(&wsa);
    // Failing to get a socket has nothing to do with this node, so the search ends here instead of
    // moving on.
    if (fd < 0) {
      ReportFlow(kFlowProbeSocket, wsa, kFlowKindSocket);
      return;
    }
    wsa = internal::Connect(fd, address, limits.hostConnectMs);
    if (wsa != 0) {
      ReportFlow(wsa == internal::kWsaTimedOut ? kFlowProbeNotWritable : kFlowProbeConnect,
                 wsa == internal::kWsaTimedOut ? 0 : wsa, wsa == internal::kWsaTimedOut ? kFlowKindNoCode
                                                                                       : kFlowKindSocket);
      close(fd);
      continue;
    }
    // One deadline covers both the sending of the probe and the wait for its answer.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.hostProbeMs);
    u8 answer[4] = {};
    int outcome = 0;
    // The tests run in order: no answer is awaited unless all four probe bytes went out, and only
    // an exact match raises the level to 3.
    if (internal::SendAll(fd, reinterpret_cast<const u8*>(wire::kProbe), 4, deadline, &wsa) == 4 &&
        internal::RecvAll(fd, answer, 4, deadline, &outcome, &wsa) == 4 &&
        std::memcmp(answer, wire::kProbeLevel3, 4) == 0) {
      protocolLevel = 3;
    }
    // The probe's connection is not kept for requests; GetSocketTcp opens its own and starts it
    // with a hello.
    close(fd);
    return;
  }
}

// Returns a connection whose login has been sent, or -1. The caller holds exchange_, since socket
// and socketGeneration_ are read and replaced here.
int QornLibHost::GetSocketTcp(records::QornLibErrorBlock* status, const HostSetup& setup) {
  exchange::DebugFrame frame("QornLibHost::GetSocketTcp");
  NodeParams params(&frame, setup.spec.get());
  Trace("Creating socket\n");
  if (socket > 0) {
    // A connection opened to other peers or logged in under another login is not used: the request
    // connects and logs in afresh.
    if (socketGeneration_ == setup.connectionGeneration && internal::StillUsable(socket)) return socket;
    CloseSocketLocked();
  }
  const TransportLimits limits = GetTransportLimits();
  // Nodes are tried in chain order until one takes the connection and the whole handshake.
  for (HostSpec* node = setup.spec.get(); node; node = node->next()) {
    i32 wsa = 0;
    int fd = internal::OpenSocket(&wsa);
    if (fd < 0) {
      ReportFlow(kFlowHostSocket, wsa, kFlowKindSocket);
      Trace("\nUnable to create socket\n");
      SetErrorPlace(status, "create socket");
      if (status) status->SetBaseError(records::QornLibErrorBlock::kNoSocketHandles);
      return -1;
    }
    sockaddr_in address;
    Trace("\nAttempting Connect to %s port=%" PRId32 "\n", node->hostName(), node->port());
    // A name that gives no address is refused here: nothing is sent anywhere on its behalf.
    wsa = node->Resolve(&address) ? internal::Connect(fd, address, limits.hostConnectMs)
                                  : internal::kWsaAddrNotAvail;
    if (wsa != 0) {
      close(fd);
      if (wsa == internal::kWsaTimedOut) {
        ReportFlow(kFlowHostConnectTimeout, 0, kFlowKindNoCode);
        Trace("\nHost Socket did not select() for write\n");
      } else {
        ReportFlow(kFlowHostConnect, wsa, kFlowKindSocket);
        Trace("\nHost Connect-Failed Status %" PRId64 "\n", static_cast<i64>(wsa));
      }
      // Only the last node's failure goes into status, so a refusal by an earlier node leaves no
      // error behind when a later one succeeds.
      if (!node->next()) {
        SetErrorPlace(status, "socket connect");
        if (status) {
          status->SetBaseError(records::QornLibErrorBlock::kSocketError);
          status->SetOsError(wsa);
        }
        return -1;
      }
      continue;
    }
    // Hello, pre-login and login; nothing is answered to them.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.hostCeilingMs);
    bool sent = true;
    u8 hello[8];
    i32 helloLength = 4;
    // At level 3 the hello is 8 bytes, the tag and a 32-bit 1; on a little-endian machine the
    // latter goes out as 1, 0, 0, 0. Otherwise the 4-byte tag goes alone.
    if (protocolLevel == 3) {
      std::memcpy(hello, wire::kHelloLevel3, 4);
      const u32 one = 1;
      std::memcpy(hello + 4, &one, 4);
      helloLength = 8;
    } else {
      std::memcpy(hello, wire::kHelloPlain, 4);
    }
    sent = internal::SendAll(fd, hello, helloLength, deadline, &wsa) == helloLength;
    const QornLibAuthoriseRequest* auth = setup.authorise.get();
    const bool keyed = auth && auth->GetScrambleKey() && auth->GetScrambleKeyLength() > 0;
    records::QornLibClient login;
    if (sent && keyed) {
      internal::BuildPreLogin(*auth, &login);
      const i32 n = login.GetTxLength();
      // A record of four bytes or fewer is skipped, which does not count as a failed send.
      if (n > 4) sent = internal::SendAll(fd, login.GetTxBuffer(), n, deadline, &wsa) == n;
      // Wiped whether or not the send worked, and before BuildLogin uses the same client again.
      internal::WipeTx(&login);
      Trace("Pre-Login\n");
    }
    if (sent) {
      internal::LoginSource source;
      // source only points into setup and auth, so both must stay alive until BuildLogin has
      // returned.
      source.login1 = &setup.login1;
      source.login2 = &setup.login2;
      source.level = protocolLevel;
      source.option = setup.loginOption;
      source.auth = auth;
      internal::BuildLogin(source, &login);
      const i32 n = login.GetTxLength();
      if (n > 4) sent = internal::SendAll(fd, login.GetTxBuffer(), n, deadline, &wsa) == n;
      internal::WipeTx(&login);
      Trace("Login\n");
    }
    if (!sent) {
      ReportFlow(kFlowHostSend, wsa, kFlowKindSocket);
      close(fd);
      if (!node->next()) {
        SetErrorPlace(status, "socket connect");
        if (status) {
          status->SetBaseError(records::QornLibErrorBlock::kSocketError);
          status->SetOsError(wsa);
        }
        return -1;
      }
      continue;
    }
    int on = 1;
    // Turns off Nagle's algorithm, so a small request is not held back waiting for an
    // acknowledgement. The result is not checked: a failure would only cost time.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The descriptor becomes the host's only after the whole handshake went out; until then fd is
    // local and each failure path closes it. The generation stored beside it is what the reuse
    // test above compares.
    socket = fd;
    socketGeneration_ = setup.connectionGeneration;
    return fd;
  }
  return -1;
}

// Picks one road in a fixed order: grid, definition, host name over TCP, e-mail, disk, and TCP
// again when nothing matched. Only the grid may decline and let the search go on.
i32 QornLibHost::Transact(records::QornLibClient* client, records::QornLibErrorBlock* status,
                          records::QornLibRequestAddress* address) {
  if (!client) return 0;
  // A client whose writers failed holds an incomplete record: no road sends it (TCP, grid, disk, mail).
  if (client->GetWriteFault()) {
    ReportFlow(kFlowIncompleteRequest, 0, kFlowKindNoCode);
    SetQerrReply(client);
    return 0;
  }
  client->ResetEndOfData();
  // The request reads this setup from start to end, whatever the setters publish meanwhile.
  const std::shared_ptr<const HostSetup> setup = Setup();
  const u8* request = client->GetTxBuffer();
  i32 length = client->GetTxLength();
  // With a key the bytes sent are scrambled; the caller's record stays as it was, so a resent client
  // is scrambled once again from its plain bytes.
  records::QornLibClient scrambled;
  const QornLibAuthoriseRequest* auth = setup->authorise.get();
  // Taken from the plain bytes, because after ScrambleFrame the tag can no longer be relied on to
  // show a change.
  const bool isChange = length >= 4 && TagIs(request, "DATI");
  if (auth && auth->GetScrambleKey() && auth->GetScrambleKeyLength() > 0 && length >= kHeaderSize) {
    scrambled.AttachTxBuffer(const_cast<u8*>(request), length, 1);
    ScrambleFrame(scrambled, auth->GetScrambleKeyKind(), auth->GetScrambleKey(), auth->GetScrambleKeyLength());
    // request now points into scrambled, which is declared outside this block so that the bytes
    // last until the chosen road returns.
    request = scrambled.GetTxBuffer();
    length = scrambled.GetTxLength();
  }
  if (gridPort_) {
    i32 result = 0;
    if (GridRoad(client, address, request, length, &result)) return result;
  }
  for (HostSpec* node = setup->spec.get(); node; node = node->next()) {
    if (node->definition()) {
      DefinitionRoad road = GetDefinitionRoad();
      return road ? road(this, node, client) : 0;
    }
  }
  for (HostSpec* node = setup->spec.get(); node; node = node->next()) {
    if (node->hostName()[0]) return TcpRoad(client, status, address, request, length, isChange, *setup);
  }
  for (HostSpec* node = setup->spec.get(); node; node = node->next()) {
    if (node->email()) {
      EmailRoad road = internal::GetEmailRoad();
      return road ? road(this, node, client) : 0;
    }
  }
  for (HostSpec* node = setup->spec.get(); node; node = node->next()) {
    if (node->diskPath().empty()) continue;
    // Only the first node with a path is written to, and with a key it is the scrambled bytes that
    // are stored.
    return AppendRequestToDisk(node->diskPath(), request, length);
  }
  return TcpRoad(client, status, address, request, length, isChange, *setup);
}

i32 QornLibHost::TcpRoad(records::QornLibClient* client, records::QornLibErrorBlock* status,
                         records::QornLibRequestAddress* address, const u8* request, i32 length,
                         bool isChange, const HostSetup& setup) {
  // Held through sending and reading, so threads sharing a host take turns and none can read
  // another's reply.
  std::lock_guard<std::mutex> lock(exchange_);
  if (protocolLevel == 0) {
    Negotiate(setup);
    Trace("Protocol %" PRId64 "\n", static_cast<i64>(protocolLevel));
  }
  const TransportLimits limits = GetTransportLimits();
  // The client's time-out bounds each wait (in ReadReply); the ceiling bounds the whole request.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.hostCeilingMs);
  int fd = GetSocketTcp(status, setup);
  if (fd < 0) {
    SetUnreachable(client, status);
    return 0;
  }
  i32 wsa = 0;
  i64 sent = internal::SendAll(fd, request, length, deadline, &wsa);
  Trace("\nHost Sent %" PRId64 " from %" PRId64 "\n", static_cast<i64>(sent), static_cast<i64>(length));
  if (sent > 0) TraceDump(request, static_cast<i32>(sent));
  if (sent != length) {
    ReportFlow(kFlowHostSend, wsa, kFlowKindSocket);
    // After a partial send the server waits for the rest of the record; a new one on this stream
    // would be read as its tail.
    CloseSocketLocked();
    // A change that may have partly left is never sent again.
    if (sent > 0 && isChange) {
      if (status) status->SetLogicalError(records::QornLibErrorBlock::kHostOffline);
      return 0;
    }
    // One more attempt, with the whole record from its first byte on a new connection.
    fd = GetSocketTcp(status, setup);
    if (fd < 0 || internal::SendAll(fd, request, length, deadline, &wsa) != length) {
      if (fd >= 0) CloseSocketLocked();
      SetUnreachable(client, status);
      return 0;
    }
  }
  // Drops the previous reply before the no-reply exit too, so the caller finds an empty reply
  // there and not an old one.
  client->SetReply(nullptr, 0);
  if (address && (address->word0 & 1)) {
    // No reply is read, so whatever the server answers must not be taken for the next request's reply.
    CloseSocketLocked();
    return 1;
  }
  // A change is never repeated once sent in full: a lost answer does not tell whether the server
  // carried it out.
  return ReadReply(client, status, request, length, !isChange, deadline, setup);
}

i32 QornLibHost::ReadReply(records::QornLibClient* client, records::QornLibErrorBlock* status,
                           const u8* request, i32 length, bool resendAllowed, Clock::time_point deadline,
                           const HostSetup& setup) {
  const TransportLimits limits = GetTransportLimits();
  const i32 timeout = client->GetReceiveTimeout();
  // Seconds to milliseconds without overflow: 1 gives 1000, 2147483 gives 2147483000, and from
  // 2147484 up the result is INT32_MAX. Any negative value becomes -1.
  const int waitMs = timeout < 0 ? -1 : (timeout > INT32_MAX / 1000 ? INT32_MAX : timeout * 1000);
  i32 reconnects = 0;
  // Right after the request went, the server is still at work: the first read waits before it tries.
  bool justSent = true;
  // Each turn reads one header. "COLD" and "ROWA" records and a reconnect start another turn;
  // every other outcome returns.
  for (;;) {
    u8 header[kHeaderSize];
    int outcome = 0;
    i32 wsa = 0;
    const i64 got = internal::RecvAll(socket, header, kHeaderSize, deadline, &outcome, &wsa, waitMs, justSent);
    justSent = false;
    // A time-out is not followed by a resend. The connection is closed because a late answer on it
    // would be taken for the next request's reply.
    if (outcome == -2) {
      client->SetStatus(client->GetStatus() | 1u);
      Trace("Recv data timed out after %" PRId64 " sec\n", static_cast<i64>(client->GetReceiveTimeout()));
      CloseSocketLocked();
      return 0;
    }
    // Only a failure with no byte received counts here; a header cut off after some bytes is dealt
    // with further down and is not asked for again.
    if (got == 0 && outcome != 0) {
      // The connection failed before any answer: reconnect and ask again (never for a change).
      if (outcome == -1) ReportFlow(kFlowHostRecv, wsa, kFlowKindSocket);
      Trace("Header Receive Error Gle=%" PRId64 "\n", static_cast<i64>(wsa));
      CloseSocketLocked();
      if (!resendAllowed || reconnects >= kMaxReconnects) {
        SetUnreachable(client, status);
        return 0;
      }
      ++reconnects;
      int fd = GetSocketTcp(status, setup);
      if (fd < 0) {
        SetUnreachable(client, status);
        return 0;
      }
      // Resends share the deadline the request started with, so reconnecting does not lengthen the
      // time allowed for the answer.
      if (internal::SendAll(fd, request, length, deadline, &wsa) != length) {
        ReportFlow(kFlowHostSend, wsa, kFlowKindSocket);
      }
      justSent = true;
      continue;
    }
    Trace("Header\n");
    TraceDump(header, static_cast<i32>(got));
    if (got < kHeaderSize) {
      // The stream ended inside a header: no answer.
      CloseSocketLocked();
      SetUnreachable(client, status);
      return 0;
    }
    if (header[0] >= '0' && header[0] <= '9') {
      // A text answer: something else listens there.
      if (status) status->SetLogicalError(records::QornLibErrorBlock::kHostNotEnabled);
      CloseSocketLocked();
      return 0;
    }
    const u32 word = records::wire::LoadRecordLength(header);
    // The lower bound keeps n from going negative. The upper one also catches foreign text: in
    // "HTTP/1.1" the length word is the bytes "/1.1", which read little-endian make 825110831.
    if (word < static_cast<u32>(kHeaderSize) || word > static_cast<u32>(limits.maxReplyBytes)) {
      if (status) status->SetLogicalError(records::QornLibErrorBlock::kHostNotEnabled);
      CloseSocketLocked();
      return 0;
    }
    const i64 n = static_cast<i64>(word) - kHeaderSize;
    const bool columns = TagIs(header, "COLD");
    const bool rows = TagIs(header, "ROWA");
    const bool error = TagIs(header, "QOER");
    if (columns || rows || error) {
      u8 area[kRowArea];
      // The cap limits what is kept, not what is read: a "COLD" record of length 608 has 600 body
      // bytes, all taken off the stream, so the next header starts in the right place.
      if (!ReadBody(socket, area, columns || error ? kColumnArea : kRowArea, n, deadline, waitMs, &outcome)) {
        if (outcome == -2) client->SetStatus(client->GetStatus() | 1u);
        CloseSocketLocked();
        SetUnreachable(client, status);
        return 0;
      }
      // Column and row records are dropped and reading goes on to the record that ends the reply.
      // An error record ends it with 1, since the server did answer; its details are in status.
      if (!error) continue;
      const i64 kept = n < kColumnArea ? n : kColumnArea;
      if (status && kept > 0) status->SetFromErrorReply(area, static_cast<i32>(kept));
      return 1;
    }
    // The record whole, received in place at the end of the client's reply bytes. Room for a record
    // up to kReplyRoomAhead is taken at once: untouched, it is address space, not memory, and the bytes
    // land where they stay. A longer one's room grows as its bytes arrive (doubling), so that a length
    // word alone never claims more than that.
    const bool endOfData = TagIs(header, "QEOF");
    const bool array = TagIs(header, "ARAY");
    // A bare "QEOF", "ARAY" or "PINR" leaves the reply empty. A record with any other tag is kept
    // even without a body.
    const bool keep = n > 0 || !(endOfData || array || TagIs(header, "PINR"));
    u8* room = client->ReplyRoom(static_cast<i32>(std::min<i64>(word, kReplyRoomAhead)));
    if (!room) {
      CloseSocketLocked();
      SetUnreachable(client, status);
      return 0;
    }
    std::memcpy(room, header, kHeaderSize);
    i64 received = kHeaderSize;
    while (received < static_cast<i64>(word)) {
      // A 40 MiB record is received up to 16, then 32, then 40 MiB.
      const i64 upTo = std::min<i64>(word, std::max<i64>(kReplyRoomAhead, 2 * received));
      const i64 want = upTo - received;
      // The pointer is taken anew each turn, since growing the room may move it; the second
      // argument tells how many bytes are already there.
      room = client->ReplyRoom(static_cast<i32>(received + want), static_cast<i32>(received));
      const i64 part = room ? internal::RecvAll(socket, room + received, want, deadline, &outcome, &wsa, waitMs) : -1;
      // A record that breaks off is never committed.
      if (part != want) {
        if (outcome == -2) client->SetStatus(client->GetStatus() | 1u);
        CloseSocketLocked();
        SetUnreachable(client, status);
        return 0;
      }
      received += want;
    }
    if (keep) client->CommitReply(static_cast<i32>(received));
    // Comes after CommitReply because field 11 is looked up in the client's reply; n > 0 implies
    // keep, so the record is there. An "ARAY" can carry this value too, but only "QEOF" sets the
    // end of data.
    if ((endOfData || array) && n > 0) {
      i32 valueLength = 0;
      if (const u8* value = client->FindRxField(11, &valueLength)) client->SetEndOfDataValue(value, valueLength);
    }
    if (endOfData) client->SetEndOfData();
    return 1;
  }
}

}  // namespace lw::transport
