// The discovery service: programs of this system on one LAN find each other by multicasting searches
// ("SRCH") and answering them with a description of themselves ("PROG"); servers also announce hosts,
// databases and retailer systems, which the service keeps (discovery_wire.h has the records).
//
// One process-wide service with one read thread that owns the sockets and does all sending and
// receiving; it is never stopped or destroyed. Every static member is safe from any thread, except that
// the first Start must not race another first Start.
#pragma once

#include <atomic>

#include "platform/thread_start.h"
#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::launcher {

inline constexpr u32 kSendAnnounce = 1;     // send this program's record once
inline constexpr u32 kSendSearchAll = 0x40;  // search again from every address

inline constexpr u32 kDiscoveryRunning = 1;  // dFlags: the read thread runs
inline constexpr u32 kDiscoveryReady = 2;    // dFlags: at least one address has its sockets

class Discovery {
 public:
  virtual ~Discovery() = default;

  // 5 when the service already existed (flags added to its requests); 1 when it was created and an
  // address became ready within the start wait (3000 ms); 2 when it was created but none did.
  static i32 Start(u32 flags);
  // A snapshot of everything heard. Unless flags bit 1, out is cleared and an "ARAY" record started;
  // a request whose field 601 has bit 1 asks for a new search first (and waits 160 ms). Returns the
  // number of records embedded.
  static i32 GetAll(records::QornLibClient* request, records::QornLibClient* out, u32 flags);
  // A named description of one kept program record (field 200 as dotted text).
  static void DescribePacket(records::QornLibClient* out, records::QornLibClient* program);
  // Embeds an "MDIS" status record into out; nothing when the service does not exist.
  static void GetStatus(records::QornLibClient* out);
  // For each field 110 of the request: 14 search again, 15 wait 160 ms, 16 GetAll into out, 17 announce.
  static void Control(records::QornLibClient* request, records::QornLibClient* out);
  // This program's record from now on (a copy); fewer than 8 bytes: the default record again.
  static void SetProgramRecord(const u8* data, i32 length);

 private:
  Discovery() = default;
  void ReadThread();

  std::atomic<u32> m_nSendFlags{0};
  std::atomic<plat::Thread*> m_pReadThread{nullptr};
  std::atomic<i32> m_nRecvCount{0};
  std::atomic<i32> m_nSendCount{0};
  std::atomic<i32> m_nThreadId{0};
};

}  // namespace lw::launcher
