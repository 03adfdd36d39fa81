/*
 * Runs the process's LAN discovery on one detached thread that sends searches and announcements,
 * receives datagrams and answers searches with the program record. Start publishes a single
 * Discovery object and waits for a first address to be set up. The address table and the
 * DatagramHandler belong to the thread alone; other callers reach it through atomic flag bits,
 * which the loop clears as it serves them, and through the shared stores. GetAll, GetStatus and
 * Control therefore work from any thread without touching a socket.
 */
#include "launcher/discovery/discovery.h"

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/values/unique_id.h"
#include "launcher/discovery/datagram_handler.h"
#include "launcher/discovery/discovery_hooks.h"
#include "launcher/discovery/discovery_stores.h"
#include "launcher/discovery/discovery_wire.h"
#include "launcher/discovery/internal/lan_socket.h"
#include "launcher/discovery/lan_addresses.h"
#include "platform/clock.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"

namespace lw::launcher {

namespace {

constexpr i32 kJitterMs = 80;
constexpr i32 kPauseMs = 40;
// The counter must exceed 50, so 51 passes count up and the 52nd sleeps and resets it.
constexpr i32 kPausePasses = 50;
constexpr i32 kRefreshPasses = 16;
constexpr i32 kWaitFailedMs = 10;
constexpr i32 kStartPollMs = 10;
constexpr i32 kSearchAgainWaitMs = 160;
constexpr size_t kMaxPolledSockets = 64;

std::atomic<Discovery*> g_pDiscovery{nullptr};
std::atomic<u32> dFlags{0};

DiscoveryHooks& Hooks() {
  // Allocated and not freed, so the detached thread can still use the hooks while static objects
  // are destroyed at process exit.
  static DiscoveryHooks* hooks = new DiscoveryHooks;
  return *hooks;
}

void Sleep(i32 ms) {
  if (Hooks().sleep_ms) {
    Hooks().sleep_ms(ms);
  } else {
    plat::SleepMs(static_cast<u32>(ms));
  }
}

u32 Tick() { return Hooks().tick_ms ? Hooks().tick_ms() : MonotonicTickMs(); }

std::vector<u32> Addresses() { return Hooks().local_addresses ? Hooks().local_addresses() : LanAddresses(); }

std::vector<u8> BytesOf(const records::QornLibClient& c) {
  const u8* b = c.GetTxBuffer();
  return b != nullptr ? std::vector<u8>(b, b + c.GetTxLength()) : std::vector<u8>();
}

// Fetched anew for each announcement or answer, so a record set through SetProgramRecord is used
// from the next send on; until one is set, the default record stands in.
std::vector<u8> ProgramBytes() {
  std::vector<u8> bytes;
  if (TheDiscoveryStores().ProgramRecord(&bytes)) return bytes;
  records::QornLibClient record;
  MakeDefaultProgramRecord(&record);
  return BytesOf(record);
}

}  // namespace

// Returns 5 when the service object already exists (the flags are still merged in), 1 once an
// address is ready, and 2 when the thread could not start or nothing became ready in time. In the
// last case the thread keeps running, and a later call gives 5.
i32 Discovery::Start(u32 flags) {
  if (Discovery* existing = g_pDiscovery.load()) {
    existing->m_nSendFlags.fetch_or(flags);
    return 5;
  }
  auto* d = new Discovery;
  // Set before the thread exists, so its first passes already see the requested sends.
  d->m_nSendFlags.fetch_or(flags);
  g_pDiscovery.store(d);
  auto* thread = new plat::Thread;
  if (!thread->Start([d] { d->ReadThread(); }).ok()) {
    // No reading thread: the service is not there, and a later start may try again.
    delete thread;
    g_pDiscovery.store(nullptr);
    delete d;
    return 2;
  }
  thread->detach();  // runs for the life of the process; the object stays as its identity
  d->m_pReadThread.store(thread);
  for (i32 waited = 0; waited < Hooks().start_wait_ms; waited += kStartPollMs) {
    if (dFlags.load() & kDiscoveryReady) return 1;
    Sleep(kStartPollMs);
  }
  return (dFlags.load() & kDiscoveryReady) ? 1 : 2;
}

void Discovery::ReadThread() {
  m_nThreadId.store(static_cast<i32>(gettid()));
  dFlags.fetch_or(kDiscoveryRunning);
  std::vector<internal::AddressEntry> table;
  DatagramHandler handler(TheDiscoveryStores());
  // Each search gets a new id, remembered at once, so that this process does not answer its own
  // search when it comes back.
  auto fresh_search = [&] {
    char id[33];
    foundation::MakeUniqueIdText(id);
    records::QornLibClient search;
    MakeSearchRecord(&search, Tick(), id);
    handler.RememberSearchId(id);
    return BytesOf(search);
  };
  std::vector<u8> own = fresh_search();
  handler.SetOwnSearch(own.data(), static_cast<i32>(own.size()));
  // Sends of a fresh search, each copy counted.
  auto send_fresh_search = [&](internal::AddressEntry& e) {
    // Built per address, so the copies sent from different addresses carry different ids, while
    // the two sends of one entry share one.
    std::vector<u8> search = fresh_search();
    if (internal::SendDatagram(e.multicast.Get(), search, internal::GroupAddress(), kDiscoveryGroupPort)) {
      m_nSendCount.fetch_add(1);
    }
    if (!e.joined &&
        internal::SendDatagram(e.unicast.Get(), search, internal::LoopbackAddress(), kDiscoveryUnicastPort)) {
      m_nSendCount.fetch_add(1);
    }
  };

  std::vector<u8> buffer(kDatagramBufferSize);
  std::vector<pollfd> polled;
  i32 refresh = 0;
  i32 pause = 0;
  for (;;) {
    // On average one pass in three is delayed, which keeps several machines from sending in step.
    if (plat::RandomU32() % 3 == 1) Sleep(kJitterMs);

    // The first refresh comes on the second pass, then one every 18th.
    if (refresh-- < 0) {
      refresh = kRefreshPasses;
      for (u32 address : Addresses()) {
        internal::AddressEntry* known = nullptr;
        for (internal::AddressEntry& e : table) {
          if (e.address == address) known = &e;
        }
        // A known address is searched again and not set up twice. Entries are not removed when
        // their address disappears, and addresses beyond kMaxLocalAddresses are passed over.
        if (known != nullptr) {
          known->search_pending = true;
        } else if (table.size() < static_cast<size_t>(kMaxLocalAddresses)) {
          internal::AddressEntry entry;
          entry.address = address;
          // One successful entry is enough to end the wait in Start. The entry joins the table
          // even when set-up fails, so later refreshes find it as known.
          if (internal::SetUpAddressEntry(&entry, Sleep)) dFlags.fetch_or(kDiscoveryReady);
          entry.search_pending = true;
          table.push_back(std::move(entry));
        }
      }
    }

    // An announcement asked for before any address is set up waits for the first one.
    if (!table.empty() && (m_nSendFlags.load() & kSendAnnounce)) {
      // Cleared before the record is built and sent: a request arriving during the sends sets the
      // bit again and gets its own announcement.
      m_nSendFlags.fetch_and(~kSendAnnounce);
      std::vector<u8> program = ProgramBytes();
      for (internal::AddressEntry& e : table) {
        (void)internal::SendDatagram(e.multicast.Get(), program, internal::GroupAddress(), kDiscoveryGroupPort);
        if (!e.joined) {
          (void)internal::SendDatagram(e.unicast.Get(), program, internal::LoopbackAddress(), kDiscoveryUnicastPort);
        }
      }
    }

    if (pause > kPausePasses) {
      Sleep(kPauseMs);
      pause = 0;
    } else {
      ++pause;
    }

    for (internal::AddressEntry& e : table) {
      if (!e.search_pending) continue;
      e.search_pending = false;
      if (handler.OwnSearch().empty()) {
        // The own search came back and was forgotten: a fresh one, never an empty datagram.
        send_fresh_search(e);
        continue;
      }
      (void)internal::SendDatagram(e.multicast.Get(), handler.OwnSearch(), internal::GroupAddress(), kDiscoveryGroupPort);
      if (!e.joined) {
        (void)internal::SendDatagram(e.unicast.Get(), handler.OwnSearch(), internal::LoopbackAddress(),
                                     kDiscoveryUnicastPort);
      }
    }

    polled.clear();
    for (internal::AddressEntry& e : table) {
      for (int fd : {e.multicast.Get(), e.unicast.Get()}) {
        // Closed sockets are left out. Sockets beyond the 64th do not wake poll, but they are
        // still read in the receive loop below.
        if (fd >= 0 && polled.size() < kMaxPolledSockets) polled.push_back({fd, POLLIN, 0});
      }
    }
    // With nothing to poll, or after a failed poll, the short sleep keeps the loop from spinning.
    if (polled.empty() || poll(polled.data(), polled.size(), Hooks().poll_ms) < 0) Sleep(kWaitFailedMs);

    // The poll results are not consulted: each entry is tried and takes at most one datagram a
    // pass. The unicast socket is read only when the multicast one gave nothing, so steady group
    // traffic is served first.
    for (internal::AddressEntry& e : table) {
      u32 sender = 0;
      bool via_unicast = false;
      i32 n = internal::ReceiveDatagram(e.multicast.Get(), buffer.data(), kDatagramBufferSize, &sender);
      if (n < 0) {
        n = internal::ReceiveDatagram(e.unicast.Get(), buffer.data(), kDatagramBufferSize, &sender);
        via_unicast = n >= 0;
      }
      if (n >= 8) {
        m_nRecvCount.fetch_add(1);
        DatagramAnswer answer = handler.Act(buffer.data(), n, sender, via_unicast, e.joined);
        if (answer != DatagramAnswer::kNone) {
          std::vector<u8> program = ProgramBytes();
          (void)internal::SendDatagram(e.multicast.Get(), program, internal::GroupAddress(), kDiscoveryGroupPort);
          if (answer == DatagramAnswer::kGroupAndBroadcast) {
            (void)internal::SendDatagram(e.unicast.Get(), program, internal::BroadcastAddress(), kDiscoveryGroupPort);
          }
        }
      }
      if (m_nSendFlags.load() & kSendSearchAll) {
        m_nSendFlags.fetch_and(~kSendSearchAll);
        // Entries from this one onward send a fresh search in this pass; earlier ones wait for the
        // search loop of the next. With three entries and the bit seen at the second, the second
        // and third send now, the first later.
        for (internal::AddressEntry& other : table) other.search_pending = true;
      }
      if (e.search_pending) {
        e.search_pending = false;
        m_nSendFlags.fetch_and(~kSendSearchAll);
        send_fresh_search(e);
      }
    }
  }
}

// Bit 0 of `flags` appends to the record already begun in `out`; otherwise `out` is restarted. An
// odd value in request field 601 asks for new searches and blocks for 160 ms, so that replies can
// reach the stores before they are listed.
i32 Discovery::GetAll(records::QornLibClient* request, records::QornLibClient* out, u32 flags) {
  if (out == nullptr) return 0;
  if ((flags & 1) == 0) {
    out->Clear();
    out->StartRecord("ARAY");
  }
  i32 ask = 0;
  if (request != nullptr && request->GetLong(601, &ask, 0) != 0 && (ask & 1) != 0) {
    if (Discovery* d = g_pDiscovery.load()) d->m_nSendFlags.fetch_or(kSendSearchAll);
    Sleep(kSearchAgainWaitMs);
  }
  return TheDiscoveryStores().EmbedAll(out);
}

void Discovery::DescribePacket(records::QornLibClient* out, records::QornLibClient* program) {
  if (out == nullptr) return;
  if (program == nullptr) {
    out->Clear();
    return;
  }
  DescribeProgramRecord(out, program->GetTxBuffer(), program->GetTxLength());
}

// Without a running service `out` is left as it was; otherwise the status is embedded, so `out`
// must already be a started record.
void Discovery::GetStatus(records::QornLibClient* out) {
  Discovery* d = g_pDiscovery.load();
  if (d == nullptr || out == nullptr) return;
  records::QornLibClient status;
  status.StartRecord("MDIS");
  status.AddNamedLong(110, "dFlags", static_cast<i32>(dFlags.load()));
  status.AddNamedLong(111, "SendFlags", static_cast<i32>(d->m_nSendFlags.load()));
  // On 64-bit systems only the low 32 bits of the pointer remain, enough to tell set from unset in
  // practice but not to be used as an address.
  status.AddNamedLong(112, "ReadThread", static_cast<i32>(reinterpret_cast<uintptr_t>(d->m_pReadThread.load())));
  if (d->m_pReadThread.load() != nullptr) status.AddNamedLong(113, "ThreadId", d->m_nThreadId.load());
  status.AddNamedLong(120, "RecvCount", d->m_nRecvCount.load());
  status.AddNamedLong(121, "SendCount", d->m_nSendCount.load());
  out->EmbedRecord(&status);
}

// Each field 110 is one command, carried out in the order of the request: 14, 15, 16 asks for
// searches, waits 160 ms, then lists the stores. Command 16 restarts `out`, dropping what it held.
void Discovery::Control(records::QornLibClient* request, records::QornLibClient* out) {
  if (request == nullptr) return;
  records::QornLibClientDecoder fields(request);
  while (fields.Next() != 0) {
    if (fields.GetId() != 110) continue;
    Discovery* d = g_pDiscovery.load();
    switch (fields.GetLong()) {
      case 14:
        if (d != nullptr) d->m_nSendFlags.fetch_or(kSendSearchAll);
        break;
      case 15:
        Sleep(kSearchAgainWaitMs);
        break;
      case 16:
        GetAll(request, out, 0);
        break;
      case 17:
        if (d != nullptr) d->m_nSendFlags.fetch_or(kSendAnnounce);
        break;
      default:
        break;
    }
  }
}

void Discovery::SetProgramRecord(const u8* data, i32 length) { TheDiscoveryStores().SetProgramRecord(data, length); }

}  // namespace lw::launcher

// Declared in launcher/discovery/testing/discovery_test_access.h; nothing of the product calls it.
namespace lw::launcher::testing {

void SetDiscoveryHooks(const DiscoveryHooks& hooks) {
  // Hooks are replaced only while no service object exists, because the thread reads them without
  // a lock.
  if (g_pDiscovery.load() == nullptr) Hooks() = hooks;
}

}  // namespace lw::launcher::testing
