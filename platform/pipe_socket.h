// The client end of a local pipe: a Unix-domain stream socket in the runtime folder's pipe folder.
//
// A pipe is served by a listening socket; one connection carries one request and its reply. The server
// must be trusted: the credentials the kernel recorded when it listened (SO_PEERCRED) must be this user's,
// root's, or the runtime group's, so a process of another user that got to the name first learns nothing.
//
// Every call is bounded: connecting never waits (a full backlog is reported as busy for the caller to
// retry), reads and writes end at a deadline on the monotonic clock.
//
// Thread-safe: no shared state; a descriptor is used by one thread at a time.
#pragma once

#include <string>

#include "platform/types.h"
#include "platform/unique_fd.h"

namespace plat {

enum class PipeConnect {
  kConnected,
  kNoServer,   // no socket at the path, or nobody listens on it (a stale socket file)
  kBusy,       // the server's backlog is full: try again later
  kUntrusted,  // the listener is neither this user, root nor the runtime group
  kFailed,     // anything else (the path does not fit a socket address, no descriptors, ...)
};

// The longest socket path a socket address holds (its terminating NUL not counted).
size_t MaxSocketPathLength();

// One attempt to connect to the socket at `path`. On kConnected, *out holds a non-blocking descriptor.
PipeConnect ConnectPipeSocket(const std::string& path, UniqueFd* out);
// The same for the socket `name` in the open folder `dirfd` (a checked pipe folder): the kernel finds it
// through that very folder, so a folder put in its place meanwhile is never asked. Only when that way does
// not fit a socket address is the socket's `path` used (the server's credentials are checked either way).
PipeConnect ConnectPipeSocketAt(int dirfd, const std::string& name, const std::string& path, UniqueFd* out);

// Writes all n bytes. false when the peer went away, on another error, or when deadlineNs (monotonic,
// MonotonicNs()) passes first.
bool PipeWriteAll(int fd, const void* data, size_t n, u64 deadlineNs);

// The same for bytes in several pieces, written as one stream without gathering them first.
struct PipePiece {
  const void* data;
  size_t size;
};
bool PipeWriteAll(int fd, const PipePiece* pieces, size_t count, u64 deadlineNs);

// Reads until n bytes arrived, the peer closed, an error or the deadline; returns the bytes read.
// waitFirst: nothing is expected yet (the peer is still working), so wait before the first read.
size_t PipeReadUpTo(int fd, void* data, size_t n, u64 deadlineNs, bool waitFirst = false);
// The same until at least `least` bytes arrived, taking whatever more the peer already sent, up to n in
// all: one read can bring a short answer whole where its length must be known before its size.
size_t PipeReadAtLeast(int fd, void* data, size_t least, size_t n, u64 deadlineNs, bool waitFirst = false);

}  // namespace plat
