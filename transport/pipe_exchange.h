// A request over a local pipe: the caller's records wrapped in one frame, written to the pipe's server,
// and the one record it answers installed as the client's reply.
//
// Frame (little-endian): tag ("PVRB" on an address's own pipe, "QERQ" on the default pipe), u32 length of
// the whole frame, 'E' field (110 or 107) with the client's environment number (also when 0), '+' and the
// client's transmit records, and, when the client already holds a reply, '+' and that reply.
//
// Every failure ends with the reply "QERR": a name that is no pipe name, an untrusted pipe folder or
// server, no server, a server still busy after every attempt, a reply that is not one whole record within
// the reply cap, and a server that does not answer in time (the address's time-out when positive, else
// the transports' ceiling).
//
// Thread-safe for different clients: each exchange opens its own connection.
#pragma once

#include <vector>

#include "platform/pipe_socket.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::transport {

inline constexpr char kOwnPipeTag[] = "PVRB";
inline constexpr u32 kOwnPipeField = 110;
inline constexpr char kDefaultPipeTag[] = "QERQ";
inline constexpr u32 kDefaultPipeField = 107;
inline constexpr char kDefaultPipeName[] = "\\\\.\\pipe\\TavelinQueryExchange";

// Connection attempts while the server is busy, and the pause between two of them.
inline constexpr i32 kPipeConnectAttempts = 502;
inline constexpr u32 kPipeBusyPauseMs = 10;

// The frame for client's request, written into frame (which is cleared first).
void BuildPipeFrame(records::QornLibClient* client, const char* tag, u32 field, records::QornLibClient* frame);

// The same frame as pieces over the client's own bytes, so that a large request is written to the pipe
// without being copied first: the 14-byte head ('+' excluded), then '+' and each whole record of the
// transmit buffer, then '+' and each whole record of the reply the client holds.
class PipeFrame {
 public:
  PipeFrame(records::QornLibClient* client, const char* tag, u32 field);
  // The first piece points into the object itself.
  PipeFrame(const PipeFrame&) = delete;
  PipeFrame& operator=(const PipeFrame&) = delete;
  const std::vector<plat::PipePiece>& pieces() const { return pieces_; }
  // The frame's length; above INT32_MAX the frame cannot be sent.
  u64 length() const { return length_; }

 private:
  void AddRecords(const u8* data, const u8* end);

  u8 head_[14];
  std::vector<plat::PipePiece> pieces_;
  u64 length_ = 0;
};

// One exchange with the pipe's server. timeoutMs > 0 bounds the whole exchange; otherwise the
// transports' ceiling does. The reply (or "QERR") is in the client afterwards.
void PipeExchange(records::QornLibClient* client, const char* pipeName, const char* tag, u32 field, i32 timeoutMs);

}  // namespace lw::transport
