// QornLibGrid: the peers on the local network that listen on one UDP port. For each local IPv4
// interface the grid joins the group 239.192.6.99 and runs a receiver; through it the library finds
// peers ("QORNIDQY" asks, "IDRP" answers make nodes), learns the entries each peer publishes ("RIND")
// and sends a request to all peers at once, taking the first matching reply ("QRYR" / "QRPL").
//
// Grids live in a process-wide list in creation order, made on first use by Get. What peers publish is
// kept within bounds, so no LAN host can grow the process without limit: a node keeps at most
// kMaxEntries entries and kMaxNodeEntryBytes of them, a grid at most kMaxNodes nodes and kMaxStoreBytes
// of nodes and entries together; the oldest go first. Nodes and entries are handed out shared, so one
// dropped meanwhile stays readable for whoever holds it. ShutdownAll stops every receiver and frees every
// grid (tests and an orderly exit); interfaces and grids are invalid after it, and a node held beyond it
// answers only its own texts.
//
// The grid is unauthenticated: any host of the LAN can answer as a peer. Callers that send secrets
// confirm the peer first.
//
// Thread-safe: each grid has one lock over its interfaces, nodes, entries and reply slots; the list of
// grids has one; the request-id counter is atomic.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread_start.h"
#include "platform/types.h"

namespace lw::transport {

class QornLibGrid;

// The reply to one query; the caller of Query owns it.
struct QornLibGridReply {
  std::vector<u8> bytes;
  const u8* data() const { return bytes.data(); }
  u32 length() const { return static_cast<u32>(bytes.size()); }
};

// One entry a peer published. Filled before it is stored and never changed after: readers need no lock.
class QornLibGridNodeEntry {
 public:
  const std::string& name() const { return name_; }
  const std::string& text() const { return text_; }
  const std::string& extra() const { return extra_; }
  // The entry text numbered 1 to 6, or null.
  const char* GetPart(i32 index) const;
  i32 CountParts() const;
  // Kind letter 1 to 6 is 'F'.
  bool IsKindF(i32 index) const;
  bool HasKindF() const;
  // The bytes the entry holds, as the grid's bounds count them.
  i64 Cost() const;

  // Builders (before the entry is linked). SetPart: index 1 to 6; a negative length means up to the NUL,
  // 0 leaves no part.
  void SetName(const char* text) { name_ = text ? text : ""; }
  void SetText(const char* text) { text_ = text ? text : ""; }
  void SetExtra(const char* text, i32 length);
  void SetPart(i32 index, const char* text, i32 length);
  void SetKinds(const char kinds[6]);

 private:
  friend class QornLibGrid;
  std::string name_;
  std::string text_;
  std::string extra_;
  std::string parts_[6];
  bool hasPart_[6] = {};
  char kinds_[6] = {};
};

// One peer identity heard. Its texts are refreshed in place by later identity replies, so they are read
// through copies taken under the node's lock.
class QornLibGridNode {
 public:
  std::string name() const;
  std::string key() const;
  std::string text() const;
  std::string flags() const;
  i32 number22() const;
  i32 number23() const;
  sockaddr_in sender() const { return sender_; }
  // The letter occurs among the first 20 flag letters.
  bool HasFlag(char letter) const;
  bool HasEntries() const;
  i32 CountEntries() const;
  // Index 0 = the newest; null past the end.
  std::shared_ptr<const QornLibGridNodeEntry> GetEntry(i32 index) const;

 private:
  friend class QornLibGrid;
  QornLibGridNode() = default;
  // The node's own texts and its entries, as the grid's bounds count them (under lock_).
  i64 CostLocked() const;

  mutable std::mutex lock_;  // taken after the grid's lock where both are held
  std::deque<std::shared_ptr<const QornLibGridNodeEntry>> entries_;  // newest first
  i64 entryBytes_ = 0;
  i32 number22_ = 0;
  i32 number23_ = 0;
  std::string name_;
  std::string key_;
  std::string text_;
  std::string flags_;
  sockaddr_in sender_{};
};

// One local IPv4 interface of a grid, with its receiver.
class QornLibGridInterface {
 public:
  in_addr_t address() const { return address_; }
  u32 port() const { return port_; }
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // Waits for the receiver to be ready (21 x 5 ms at most); 1 when the whole datagram went out.
  i32 Send(const void* data, i32 length);
  // Sends at once, ready or not; the result is not kept.
  void SendNow(const void* data, i32 length);

 private:
  friend class QornLibGrid;
  QornLibGridInterface(QornLibGrid* grid, in_addr_t address, u32 port) : grid_(grid), address_(address), port_(port) {}
  QornLibGrid* grid_;
  in_addr_t address_;
  u32 port_;
  std::atomic<bool> ready_{false};
  std::atomic<int> socket_{-1};
  plat::Thread receiver_;
};

class QornLibGrid {
 public:
  static constexpr i32 kSlots = 30;
  static constexpr i32 kMaxNodes = 1024;
  static constexpr i32 kMaxEntries = 256;
  static constexpr i64 kMaxNodeEntryBytes = 256 * 1024;
  static constexpr i64 kMaxStoreBytes = 8 * 1024 * 1024;
  static constexpr u32 kFirstRequestCounter = 34542560;

  virtual ~QornLibGrid();
  QornLibGrid(const QornLibGrid&) = delete;
  QornLibGrid& operator=(const QornLibGrid&) = delete;

  // The grid of the port (0: the first grid), made with its interfaces when there is none.
  static QornLibGrid* Get(u32 port);
  // The grid of the port (0: the first grid), or null.
  static QornLibGrid* Find(u32 port);
  // port >= 1: the index-th node (0 = the oldest kept) of that port's grid; port < 1: counting through
  // every grid in order.
  static std::shared_ptr<QornLibGridNode> GetNode(i32 port, i32 index);
  // Every grid in creation order (grids stay until ShutdownAll).
  static std::vector<QornLibGrid*> List();
  // "QORNIDQY" through every interface of the grid of 8209.
  static void Announce();
  // Stops every receiver (sockets shut and closed, threads joined) and frees every grid.
  static void ShutdownAll();

  // The next request id: the counter (tests set it to see the wrap) plus one, never 0.
  static u32 NextRequestId();

  u32 port() const { return port_; }
  // Adds an interface and its receiver for each local address the grid does not have yet; the number
  // added.
  i32 AddInterfaces(u32 port);
  i32 CountInterfaces();
  // Newest first; null past the end. Interfaces live as long as the grid.
  QornLibGridInterface* GetInterface(i32 index);
  i32 CountNodes();
  // The index-th node of this grid (0 = the oldest kept), or null.
  std::shared_ptr<QornLibGridNode> GetNodeAt(i32 index);
  // What the grid's nodes and entries hold, as its bounds count it.
  i64 StoredBytes();
  // Through every interface (each as Send, result not kept): the number of interfaces; 0 when length is
  // over 8000 or there is no interface.
  i32 SendToAll(const void* data, i32 length);
  // "QORNIDQY" through every interface at once, ready or not.
  void SendIdentityQueryNow();
  // Sends payload to every peer and waits up to timeoutMs (at least one 10 ms wait) for the first
  // matching reply; null on a payload over 8000 bytes, no free slot within 2 s, no interface or no reply.
  std::unique_ptr<QornLibGridReply> Query(const void* payload, i32 length, i32 timeoutMs);

  // Offered every "QORN" datagram first (the bytes after the prefix); non-zero means handled.
  virtual i32 OnPacket(QornLibGridInterface* interface, const u8* record, i32 length, const sockaddr_in& sender);

  // The datagram handlers, public for the fuzz targets.
  void HandleDatagram(QornLibGridInterface* interface, const u8* bytes, i32 length, const sockaddr_in& sender);

 protected:
  explicit QornLibGrid(u32 port) : port_(port) {}

 private:
  friend class QornLibGridNode;
  friend class QornLibGridInterface;
  struct Slot {
    u32 id = 0;
    bool done = false;
    std::unique_ptr<QornLibGridReply> reply;
  };

  static QornLibGrid* MakeGrid(u32 port);
  void Receive(QornLibGridInterface* interface);
  void OnIdentity(QornLibGridInterface* interface, const u8* record, i32 length, const sockaddr_in& sender);
  void OnQueryReply(QornLibGridInterface* interface, const u8* record, i32 length);
  void OnNodeEntry(const u8* record, i32 length, const sockaddr_in& sender);
  void Complete(u32 id, const u8* data, i32 length);
  void Shutdown();
  // Drops the oldest nodes other than keep until the grid is within its bounds (under lock_).
  void TrimLocked(const QornLibGridNode* keep);

  const u32 port_;
  mutable std::mutex lock_;
  std::condition_variable slotEvent_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<QornLibGridInterface>> interfaces_;  // oldest first; read newest first
  std::vector<std::shared_ptr<QornLibGridNode>> nodes_;  // oldest first
  i64 storedBytes_ = 0;  // sum of the nodes' costs
  Slot slots_[kSlots];
};

// Fills an 8-word id for this process: {7, 3, (b0 << 16) | b1, b2..b5 big-endian, pid, 0, 0, 0} from the
// MAC address, returning the pid; {7, 0, ...} and 0 when there is no MAC address.
i32 MakeNodeGlobalId(u32 id[8]);
// Same, from a given MAC text (null: none).
i32 MakeNodeGlobalIdFrom(const char* macText, u32 id[8]);

}  // namespace lw::transport
