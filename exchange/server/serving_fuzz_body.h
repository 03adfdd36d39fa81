// The fuzz body of the serving step: the input is a request envelope as another process could post it,
// preceded by two bytes (the record's retry count, and the load-shedding mode and table). The envelope
// goes into a private request ring; the serving step looks at it, inlines the side file it names (only
// a request file directly in the spool folder may be opened: the fuzz spool holds one), and a reply
// echoing the envelope is posted to a private reply ring and read back, in parts when it is large. The
// reply the reader assembles must be the bytes posted; nothing may read or write outside its buffers.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/request/reply_parts.h"
#include "exchange/request/side_files.h"
#include "exchange/ring/ring_buffer.h"
#include "exchange/ring/ring_records.h"
#include "exchange/server/reply_writer.h"
#include "exchange/server/server_settings.h"
#include "exchange/server/serving_step.h"
#include "platform/runtime_folder.h"
#include "records/tools/record_checks.h"

namespace lw::exchange::testing {

constexpr u32 kFuzzRequestRing = 1u << 16;
constexpr u32 kFuzzReplyRing = 1u << 16;  // parts of 8 KiB above 16 KiB

// The folder FuzzSpool() makes the spool in: empty (the default) for a fresh folder of its own in the
// temporary folder; the fuzz entry names a fixed one, so that saved inputs can name its request file.
inline std::string& FuzzSpoolBase() {
  static std::string base;
  return base;
}

inline void MakeFuzzSideRecord(records::QornLibClient* r) {
  r->StartRecord("TEST");
  r->AddCString(3, "from the side file");
}

// Writes the one request file of the spool, under a temporary name first so that a run beside this one
// (using the same fixed folder) never reads half of it.
inline void PlaceFuzzSpoolFile(const std::string& spool) {
  const std::string file = spool + "/QETfr_1_1_1.reqdata";
  const std::string part = spool + "/part." + std::to_string(getpid());
  records::QornLibClient r;
  MakeFuzzSideRecord(&r);
  if (FILE* f = fopen(part.c_str(), "wb")) {
    const bool written = fwrite(r.GetTxBuffer(), 1, static_cast<size_t>(r.GetTxLength()), f) ==
                         static_cast<size_t>(r.GetTxLength());
    if (fclose(f) == 0 && written && rename(part.c_str(), file.c_str()) == 0) return;
    unlink(part.c_str());
  }
}

// Makes the fixed folder and holds it for as long as this process runs: a shared lock on it, which the
// last process to end turns into an exclusive one before it removes the folder, so that runs side by
// side (an entry's replay test beside the names check or a campaign) never take it from one another.
// The descriptor, or -1 when the folder cannot be opened (then the spool's own checks refuse it).
inline int HoldFixedFuzzFolder(const std::string& base) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    (void)mkdir(base.c_str(), 0700);
    const int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_SH) == 0) {
      // A process that ended just before the lock was ours may have removed the folder: then anew.
      struct stat held {}, named {};
      if (fstat(fd, &held) == 0 && stat(base.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev) {
        return fd;
      }
    }
    close(fd);
  }
  return -1;
}

// A spool folder holding one sound request file; its path is FuzzSpoolFile().
inline const std::string& FuzzSpool() {
  static const std::string folder = [] {
    static std::string base;
    static int held = -1;
    base = FuzzSpoolBase();
    if (base.empty()) {
      // In the temporary folder the run was given (TMPDIR), like every other test file.
      base = std::filesystem::temp_directory_path().string() + "/lw_serving_fuzz_XXXXXX";
      if (mkdtemp(base.data()) == nullptr) std::abort();
    } else {
      held = HoldFixedFuzzFolder(base);
    }
    const std::string spool = base + "/spool";
    (void)plat::MakePrivateFolder(spool);
    SetExchangeSpoolFolder(spool);
    PlaceFuzzSpoolFile(spool);
    std::atexit([] {
      // A fixed folder goes with the last process that holds it.
      if (!FuzzSpoolBase().empty() && (held < 0 || flock(held, LOCK_EX | LOCK_NB) != 0)) return;
      unlink((base + "/spool/QETfr_1_1_1.reqdata").c_str());
      rmdir((base + "/spool").c_str());
      rmdir(base.c_str());
    });
    ServerSettings s = GetServerSettings();
    s.body_files = false;  // no files from the fuzz: large replies go in parts
    SetServerSettings(s);
    return spool;
  }();
  return folder;
}
inline std::string FuzzSpoolFile() { return FuzzSpool() + "/QETfr_1_1_1.reqdata"; }

struct FuzzRings {
  alignas(64) u8 requests[sizeof(RingHeader) + kFuzzRequestRing];
  alignas(64) u8 replies[sizeof(RingHeader) + kFuzzReplyRing];
};

inline void ServingOneInput(const u8* data, size_t size) {
  const std::string& spool = FuzzSpool();
  // A fixed folder's request file is put back should anything have taken it.
  if (!FuzzSpoolBase().empty() && access((spool + "/QETfr_1_1_1.reqdata").c_str(), F_OK) != 0) {
    (void)plat::MakePrivateFolder(spool);
    PlaceFuzzSpoolFile(spool);
  }
  if (size < 2) return;
  const u8 level = data[0];
  const u8 shape = data[1];
  data += 2;
  size -= 2;
  static FuzzRings* rings = new FuzzRings;
  auto* rh = reinterpret_cast<RingHeader*>(rings->requests);
  auto* ph = reinterpret_cast<RingHeader*>(rings->replies);
  Ring::Init(rh, rings->requests + sizeof(RingHeader), kFuzzRequestRing);
  Ring::Init(ph, rings->replies + sizeof(RingHeader), kFuzzReplyRing);
  Ring requests(rh, nullptr, rings->requests, rings->requests + sizeof rings->requests);
  Ring replies(ph, nullptr, rings->replies, rings->replies + sizeof rings->replies);
  u32 pos = 0;
  if (requests.Append(data, static_cast<u32>(size), 0, &pos) != 1) return;
  for (u32 i = 0; i < level; ++i) requests.Requeue(pos);

  i32 table[2][10];
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 10; ++i) table[t][i] = (shape * (i + 1) * (t + 3)) % 120;
  }
  SheddingView shedding;
  shedding.mode = shape & 1;
  shedding.max_level = (shape >> 1) % 64;
  shedding.percent = table;
  u32 cursor = 0;
  std::vector<u8> envelope;
  u32 at = 0;
  Look look = Look::kNothing;
  EnvelopeFields fields;
  // The look that copies straight into a buffer sees the same: outcome, cursor, fields and bytes.
  u32 direct_cursor = 0;
  u32 direct_at = 0;
  std::vector<u8> spare;
  records::QornLibClient direct;
  EnvelopeFields direct_fields;
  for (int pass = 0; pass < 4; ++pass) {
    look = LookAtNext(requests, &cursor, shedding, [] { return 0x1234567u; }, &envelope, &at, &fields);
    const Look direct_look =
        internal::LookAtNext(requests, &direct_cursor, shedding, [] { return 0x1234567u; }, &direct, &spare, &direct_at, &direct_fields);
    if (direct_look != look || direct_cursor != cursor || direct_at != at || direct_fields.known != fields.known ||
        direct_fields.request_file_at != fields.request_file_at || direct_fields.request_file_len != fields.request_file_len) {
      std::abort();
    }
    if (look != Look::kPassedOver && look != Look::kClaimed) break;
  }
  if (look != Look::kTaken) return;
  if (at != pos || envelope.size() != size) std::abort();
  if (std::vector<u8>(direct.GetTxBuffer(), direct.GetTxBuffer() + direct.GetTxLength()) != envelope) std::abort();
  records::QornLibClient buffer;
  buffer.AttachTxBuffer(envelope.data(), static_cast<i32>(envelope.size()), 1);
  // The side file as the server reads it, with the fields the look picked out, and as a plain walk
  // finds field 127: the same outcome.
  records::QornLibClient plain;
  plain.AttachTxBuffer(envelope.data(), static_cast<i32>(envelope.size()), 1);
  i32 plain_len = 0;
  const SideFileRead plain_read = ReadRequestSideFile(&plain, &plain_len);
  i32 ring_len = 0;
  const SideFileRead read = ReadRequestSideFile(&buffer, &ring_len, fields);
  if (read != plain_read || ring_len != plain_len || plain.GetTxLength() != buffer.GetTxLength()) std::abort();
  if (read == SideFileRead::kInlined && ring_len != static_cast<i32>(size)) std::abort();
  if (IsValidRecord(buffer) != 1) std::abort();

  // A reply that echoes the taken envelope (and a side record from its first bytes).
  ReplyChannel ch;
  ch.requests = &requests;
  ch.replies = &replies;
  const u32 side_len = static_cast<u32>(std::min<size_t>(buffer.GetTxLength(), static_cast<size_t>(shape) * 40));
  std::vector<u8> side(buffer.GetTxBuffer(), buffer.GetTxBuffer() + side_len);
  ReplyOutcome out;
  const i32 posted = PostReply(ch, buffer.GetTxBuffer(), static_cast<size_t>(buffer.GetTxLength()), envelope.data(),
                               envelope.size(), pos, (shape & 2) != 0, side.data(), side.size(), &out);
  // The side file, when one was written, goes (the client would take it).
  if (!out.side_file.empty()) unlink(out.side_file.c_str());
  if (posted == 1 && out.parts == 0 && side.size() <= 8 && out.body_file.empty()) {
    // A reply in one envelope: the record writer's bytes for it, the address as the plain walk finds it.
    records::QornLibClient expected;
    expected.StartRecord("QERP");
    const u8* address = nullptr;
    i32 address_len = 0;
    if (reply::Field(buffer.GetTxBuffer(), static_cast<size_t>(buffer.GetTxLength()), kEnvelopeAddress, &address,
                     &address_len) &&
        address_len > 0) {
      expected.AddString(kReplyRequestAddress, address, std::min(address_len, 120));
    }
    if (envelope.size() >= 8) expected.EmbedRecordBytes(envelope.data(), static_cast<i32>(envelope.size()));
    u32 read_at = 0;
    std::vector<u8> posted_bytes;
    if (replies.ReadNext(&read_at, &posted_bytes, 0) != kReadDelivered ||
        posted_bytes != std::vector<u8>(expected.GetTxBuffer(), expected.GetTxBuffer() + expected.GetTxLength())) {
      std::abort();
    }
    // The same reply to the buffer the direct look took the envelope into, whose address that look's
    // check noted for the reply: the same bytes as the walk's.
    ReplyOutcome again;
    if (PostReply(ch, direct.GetTxBuffer(), static_cast<size_t>(direct.GetTxLength()), envelope.data(), envelope.size(),
                  pos, false, nullptr, 0, &again) == 1 &&
        again.parts == 0 && again.body_file.empty()) {
      if (replies.ReadNext(&read_at, &posted_bytes, 0) != kReadDelivered ||
          posted_bytes != std::vector<u8>(expected.GetTxBuffer(), expected.GetTxBuffer() + expected.GetTxLength())) {
        std::abort();
      }
    }
    return;
  }
  if (posted != 1 || out.parts == 0) return;
  u32 read_at = 0;
  std::vector<u8> reply;
  PartAssembly parts;
  bool started = false;
  while (replies.ReadNext(&read_at, &reply, 0) == kReadDelivered) {
    std::string notice;
    if (!started) {
      if (!parts.Start(reply.data(), reply.size(), kMaxPartsTotal, kFuzzReplyRing / 8)) std::abort();
      started = true;
    }
    const PartAssembly::Result r = parts.Add(reply.data(), reply.size(), &notice);
    if (r == PartAssembly::kFailed) std::abort();
    if (r == PartAssembly::kDone) {
      if (parts.bytes() != envelope) std::abort();
      return;
    }
  }
  std::abort();  // every part was posted: the reply must assemble
}

}  // namespace lw::exchange::testing
