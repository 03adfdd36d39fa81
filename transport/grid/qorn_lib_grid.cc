/*
 * Keeps a picture of the peers on the local network and exchanges requests with them over a UDP
 * multicast group. Get makes a grid and starts one receiver thread per local address; each thread
 * opens its socket, asks for identities, then passes what it reads to HandleDatagram, which sorts
 * it by record kind. A new identity becomes a node and triggers a request for that peer's entries,
 * which are attached only to a node already known. Query waits on a slot that a receiver thread
 * fills through Complete. Locks are taken in the order list, grid, node, and datagrams are sent
 * with none of them held, because Send may sleep.
 */
#include "transport/grid/qorn_lib_grid.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "foundation/system/machine_address.h"
#include "platform/clock.h"
#include "transport/grid/grid_wire.h"
#include "transport/grid/udp_group.h"

namespace lw::transport {
namespace {

using Clock = plat::MonotonicClock;

// Owns the grids through raw pointers, which ShutdownAll deletes. Get and GetNode take a grid's
// lock while holding this one, so code holding a grid's lock must not call anything that takes the
// list's.
struct GridList {
  std::mutex lock;
  std::vector<QornLibGrid*> grids;  // creation order
};

// The list is allocated once and never destroyed, so a call made late in process exit still finds
// a valid mutex and vector.
GridList& Grids() {
  static GridList* list = new GridList;  // grids live to the end of the process unless shut down
  return *list;
}

// Holds the last id given out, not the next one: the first NextRequestId returns
// kFirstRequestCounter + 1.
std::atomic<u32> g_requestCounter{QornLibGrid::kFirstRequestCounter};

in_addr_t GroupAddress() {
  static const in_addr_t group = grid::ParseIpv4(grid::kGridGroup);
  return group;
}

}  // namespace

// ---- Entries ----

const char* QornLibGridNodeEntry::GetPart(i32 index) const {
  // Callers count parts from 1 and the arrays from 0, so index 3 reads parts_[2]. The pointer
  // returned belongs to the entry, so the caller must keep holding the entry while using it.
  if (index < 1 || index > 6 || !hasPart_[index - 1]) return nullptr;
  return parts_[index - 1].c_str();
}

i32 QornLibGridNodeEntry::CountParts() const {
  return static_cast<i32>(std::count(std::begin(hasPart_), std::end(hasPart_), true));
}

bool QornLibGridNodeEntry::IsKindF(i32 index) const { return index >= 1 && index <= 6 && kinds_[index - 1] == 'F'; }

bool QornLibGridNodeEntry::HasKindF() const {
  return std::find(std::begin(kinds_), std::end(kinds_), 'F') != std::end(kinds_);
}

// Null clears the text, and a length below 1 takes everything up to the NUL. A positive length is
// only an upper limit: "abc" with 2 gives "ab", and with 10 gives "abc".
void QornLibGridNodeEntry::SetExtra(const char* text, i32 length) {
  if (!text) {
    extra_.clear();
  } else if (length < 1) {
    extra_ = text;
  } else {
    extra_.assign(text, strnlen(text, static_cast<size_t>(length)));
  }
}

// An index out of range changes nothing; otherwise the old part is dropped first, so null or empty
// text leaves the part absent. Unlike SetExtra, a positive length is copied exactly, NUL bytes
// included, so the text must have that many readable bytes.
void QornLibGridNodeEntry::SetPart(i32 index, const char* text, i32 length) {
  if (index < 1 || index > 6) return;
  std::string& part = parts_[index - 1];
  part.clear();
  hasPart_[index - 1] = false;
  if (!text) return;
  if (length < 0) length = static_cast<i32>(std::strlen(text));
  if (length == 0) return;
  part.assign(text, static_cast<size_t>(length));
  hasPart_[index - 1] = true;
}

// Reads exactly six bytes; the source needs no terminating NUL.
void QornLibGridNodeEntry::SetKinds(const char kinds[6]) { std::memcpy(kinds_, kinds, 6); }

// Counts text sizes rather than allocated capacity. The grid adds this figure when it stores an
// entry and subtracts it when it drops one, so both calls must give the same number; that holds
// because a stored entry is not changed.
i64 QornLibGridNodeEntry::Cost() const {
  size_t bytes = sizeof(QornLibGridNodeEntry) + name_.size() + text_.size() + extra_.size();
  for (const std::string& part : parts_) bytes += part.size();
  return static_cast<i64>(bytes);
}

// ---- Nodes ----

std::string QornLibGridNode::name() const {
  // A copy is returned because OnIdentity may rewrite the node's fields from a receiver thread as
  // soon as the lock is released.
  std::lock_guard<std::mutex> lock(lock_);
  return name_;
}
std::string QornLibGridNode::key() const {
  std::lock_guard<std::mutex> lock(lock_);
  return key_;
}
std::string QornLibGridNode::text() const {
  std::lock_guard<std::mutex> lock(lock_);
  return text_;
}
std::string QornLibGridNode::flags() const {
  std::lock_guard<std::mutex> lock(lock_);
  return flags_;
}
i32 QornLibGridNode::number22() const {
  std::lock_guard<std::mutex> lock(lock_);
  return number22_;
}
i32 QornLibGridNode::number23() const {
  std::lock_guard<std::mutex> lock(lock_);
  return number23_;
}

bool QornLibGridNode::HasFlag(char letter) const {
  std::lock_guard<std::mutex> lock(lock_);
  // substr accepts flags shorter than 20 letters and then searches all of them; a letter at
  // position 21 or later is not found.
  return flags_.substr(0, 20).find(letter) != std::string::npos;
}

bool QornLibGridNode::HasEntries() const { return CountEntries() > 0; }

i32 QornLibGridNode::CountEntries() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<i32>(entries_.size());
}

// New entries are pushed at the front, so an index can name a different entry from one call to the
// next. A loop over indexes may meet an entry twice while the receiver is adding.
std::shared_ptr<const QornLibGridNodeEntry> QornLibGridNode::GetEntry(i32 index) const {
  std::lock_guard<std::mutex> lock(lock_);
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return nullptr;
  return entries_[static_cast<size_t>(index)];
}

// Includes entryBytes_, so dropping a node takes its entries off the grid's total in one
// subtraction.
i64 QornLibGridNode::CostLocked() const {
  return static_cast<i64>(sizeof(QornLibGridNode) + name_.size() + key_.size() + text_.size() + flags_.size()) +
         entryBytes_;
}

// ---- Interfaces ----

i32 QornLibGridInterface::Send(const void* data, i32 length) {
  // An interface whose socket never opened stays unready, so each call to it costs the full 105 ms
  // and returns 0.
  for (int i = 0; i < 21 && !ready(); ++i) plat::SleepMs(5);
  if (!ready()) return 0;
  return grid::SendDatagram(socket_.load(), data, length, GroupAddress(), static_cast<u16>(port_)) == length ? 1 : 0;
}

void QornLibGridInterface::SendNow(const void* data, i32 length) {
  grid::SendDatagram(socket_.load(), data, length, GroupAddress(), static_cast<u16>(port_));
}

// ---- Grids ----

QornLibGrid::~QornLibGrid() { Shutdown(); }

QornLibGrid* QornLibGrid::MakeGrid(u32 port) { return new QornLibGrid(port); }

// Only looks, and makes nothing, unlike Get.
QornLibGrid* QornLibGrid::Find(u32 port) {
  GridList& list = Grids();
  std::lock_guard<std::mutex> lock(list.lock);
  for (QornLibGrid* g : list.grids) {
    if (port == 0 || g->port_ == port) return g;
  }
  return nullptr;
}

QornLibGrid* QornLibGrid::Get(u32 port) {
  GridList& list = Grids();
  // The lock is held from the search until the new grid has been added and its interfaces started,
  // so two threads asking for the same port cannot both make one.
  std::lock_guard<std::mutex> lock(list.lock);
  for (QornLibGrid* g : list.grids) {
    if (port == 0 || g->port_ == port) return g;
  }
  QornLibGrid* made = MakeGrid(port);
  list.grids.push_back(made);
  made->AddInterfaces(port);
  return made;
}

// With port below 1 the grids are read as one long list. If the first holds 3 nodes and the second
// 5, index 4 passes the first, becomes 1 and gives the second grid's node 1. With a given port, an
// index past that grid's end gives null at once.
std::shared_ptr<QornLibGridNode> QornLibGrid::GetNode(i32 port, i32 index) {
  if (index < 0) return nullptr;
  GridList& list = Grids();
  std::lock_guard<std::mutex> listLock(list.lock);
  for (QornLibGrid* g : list.grids) {
    if (port >= 1 && g->port_ != static_cast<u32>(port)) continue;
    std::lock_guard<std::mutex> lock(g->lock_);
    if (static_cast<size_t>(index) < g->nodes_.size()) return g->nodes_[static_cast<size_t>(index)];
    if (port >= 1) return nullptr;
    index -= static_cast<i32>(g->nodes_.size());
  }
  return nullptr;
}

// The caller gets a copy of the list; grids made later are not in it, and the pointers die with
// ShutdownAll.
std::vector<QornLibGrid*> QornLibGrid::List() {
  GridList& list = Grids();
  std::lock_guard<std::mutex> lock(list.lock);
  return list.grids;
}

// Get makes the grid on first use, so this call can also start receivers. The 8 is the length of
// the query without its NUL.
void QornLibGrid::Announce() { Get(grid::kHostGridPort)->SendToAll(grid::kIdentityQuery, 8); }

void QornLibGrid::ShutdownAll() {
  std::vector<QornLibGrid*> grids;
  {
    GridList& list = Grids();
    std::lock_guard<std::mutex> lock(list.lock);
    // The list is emptied under its lock, but the grids are deleted after it is released, since
    // each deletion waits for receiver threads to end. A Get that follows the swap starts a fresh
    // grid.
    grids.swap(list.grids);
  }
  for (QornLibGrid* g : grids) delete g;
}

// Threads race on the compare-exchange, and a loser retries from the value it has just been given,
// so no two callers get the same id until the counter wraps. After 0xFFFFFFFF the sum is 0, which
// marks a free slot in Query, so 1 is used instead.
u32 QornLibGrid::NextRequestId() {
  u32 old = g_requestCounter.load();
  u32 next;
  do {
    next = old + 1;
    if (next == 0) next = 1;
  } while (!g_requestCounter.compare_exchange_weak(old, next));
  return next;
}

i32 QornLibGrid::AddInterfaces(u32 port) {
  const std::vector<in_addr_t> addresses = grid::LocalIpv4Addresses();
  std::lock_guard<std::mutex> lock(lock_);
  // Once Shutdown has set this flag no receiver may start, because Shutdown joins only the
  // interfaces it listed at that moment.
  if (stopping_) return 0;
  i32 added = 0;
  for (in_addr_t address : addresses) {
    // An address already served is skipped, so this can be called again later to pick up only new
    // addresses.
    const bool known = std::any_of(interfaces_.begin(), interfaces_.end(),
                                   [&](const std::unique_ptr<QornLibGridInterface>& i) { return i->address_ == address; });
    if (known) continue;
    auto made = std::unique_ptr<QornLibGridInterface>(new QornLibGridInterface(this, address, port));
    QornLibGridInterface* iface = made.get();
    // The interface is stored before its thread starts. Receive takes lock_ first, so the thread
    // cannot go further until this method returns, and a failed start can remove the last element
    // knowing it is this one.
    interfaces_.push_back(std::move(made));
    plat::ThreadOptions options;
    // The remainder keeps the number to five digits at most; ports up to 65535 come out unchanged.
    std::snprintf(options.name, sizeof options.name, "lw-grid-%u", static_cast<unsigned>(port_ % 100000));
    if (!iface->receiver_.Start([this, iface] { Receive(iface); }, options).ok()) {
      // No receiver, no interface: nothing would read its socket.
      interfaces_.pop_back();
      continue;
    }
    ++added;
  }
  return added;
}

i32 QornLibGrid::CountInterfaces() {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<i32>(interfaces_.size());
}

QornLibGridInterface* QornLibGrid::GetInterface(i32 index) {
  std::lock_guard<std::mutex> lock(lock_);
  if (index < 0 || static_cast<size_t>(index) >= interfaces_.size()) return nullptr;
  // Index 0 is the newest: of 3 interfaces it gives element 2, and index 2 gives element 0.
  return interfaces_[interfaces_.size() - 1 - static_cast<size_t>(index)].get();
}

i32 QornLibGrid::CountNodes() {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<i32>(nodes_.size());
}

std::shared_ptr<QornLibGridNode> QornLibGrid::GetNodeAt(i32 index) {
  std::lock_guard<std::mutex> lock(lock_);
  if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) return nullptr;
  return nodes_[static_cast<size_t>(index)];
}

i64 QornLibGrid::StoredBytes() {
  std::lock_guard<std::mutex> lock(lock_);
  return storedBytes_;
}

void QornLibGrid::TrimLocked(const QornLibGridNode* keep) {
  while (nodes_.size() > static_cast<size_t>(kMaxNodes) || storedBytes_ > kMaxStoreBytes) {
    // Picks the oldest node other than keep, the one the caller has just added or extended. If
    // only keep is left the loop stops, even when that node alone is over the byte bound.
    auto oldest = std::find_if(nodes_.begin(), nodes_.end(),
                               [&](const std::shared_ptr<QornLibGridNode>& n) { return n.get() != keep; });
    if (oldest == nodes_.end()) return;
    {
      std::lock_guard<std::mutex> nodeLock((*oldest)->lock_);
      storedBytes_ -= (*oldest)->CostLocked();
    }
    nodes_.erase(oldest);
  }
}

i32 QornLibGrid::SendToAll(const void* data, i32 length) {
  if (length > grid::kMaxQueryPayload || length < 0) return 0;
  // The pointers are collected first and used without the grid's lock. That works because a
  // started interface is not removed before the grid itself is destroyed.
  std::vector<QornLibGridInterface*> all;
  for (i32 i = 0; QornLibGridInterface* iface = GetInterface(i); ++i) all.push_back(iface);
  for (QornLibGridInterface* iface : all) iface->Send(data, length);
  // Counts the interfaces tried, not the sends that succeeded.
  return static_cast<i32>(all.size());
}

void QornLibGrid::SendIdentityQueryNow() {
  for (i32 i = 0; QornLibGridInterface* iface = GetInterface(i); ++i) iface->SendNow(grid::kIdentityQuery, 8);
}

std::unique_ptr<QornLibGridReply> QornLibGrid::Query(const void* payload, i32 length, i32 timeoutMs) {
  if (length > grid::kMaxQueryPayload || length < 0) return nullptr;
  const u32 id = NextRequestId();
  std::unique_lock<std::mutex> lock(lock_);
  Slot* slot = nullptr;
  const Clock::time_point slotDeadline = Clock::now() + std::chrono::milliseconds(2000);
  // Looked for once more when the deadline passed.
  plat::WaitUntil(slotEvent_, lock, slotDeadline, [&] {
    for (Slot& s : slots_) {
      if (s.id == 0) {
        slot = &s;
        break;
      }
    }
    return slot != nullptr || stopping_;
  });
  if (!slot) return nullptr;
  // The id is set before anything is sent, so a reply that arrives while later interfaces are
  // still sending already finds its slot.
  slot->id = id;
  slot->done = false;
  slot->reply.reset();
  std::vector<QornLibGridInterface*> targets;
  for (auto it = interfaces_.rbegin(); it != interfaces_.rend(); ++it) targets.push_back(it->get());
  // Must run with lock_ held. Setting the id to 0 frees the slot, and a late reply to the old id
  // then no longer matches it.
  auto release = [&] {
    slot->id = 0;
    slot->done = false;
    slot->reply.reset();
    slotEvent_.notify_all();
  };
  if (targets.empty()) {
    release();
    return nullptr;
  }
  // The lock is released while sending, because Send may sleep and the receivers need lock_ to
  // deliver replies. The slot pointer stays good: slots_ is a fixed array, and a non-zero id keeps
  // other queries away from it.
  lock.unlock();
  for (QornLibGridInterface* iface : targets) {
    // Built anew for each interface, because the query carries that interface's own address.
    std::vector<u8> bytes = grid::BuildQuery(id, iface->address(), static_cast<const u8*>(payload), length);
    iface->Send(bytes.data(), static_cast<i32>(bytes.size()));
  }
  lock.lock();
  // The first wait happens even for a time-out of 0 or less; spurious wake-ups take nothing extra.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 10));
  plat::WaitUntil(slotEvent_, lock, deadline, [&] { return slot->done || stopping_; });
  std::unique_ptr<QornLibGridReply> reply;
  // The reply is moved out before release, which would otherwise destroy it. A reply that came in
  // just as time ran out is still returned.
  if (slot->done) reply = std::move(slot->reply);
  release();
  return reply;
}

// Declines every record, so the built-in handlers see them all; a derived grid overrides this to
// take records for itself.
i32 QornLibGrid::OnPacket(QornLibGridInterface*, const u8*, i32, const sockaddr_in&) { return 0; }

void QornLibGrid::Receive(QornLibGridInterface* iface) {
  int fd;
  {
    // Checking stopping_ and storing the socket happen under one lock. Either Shutdown came first
    // and no socket is opened, or Shutdown sees this socket and can wake its reader.
    std::lock_guard<std::mutex> lock(lock_);
    if (stopping_) return;
    fd = grid::OpenGroupSocket(GroupAddress(), static_cast<u16>(port_), iface->address_);
    if (fd < 0) return;
    iface->socket_.store(fd);
  }
  // Set after the socket is stored; the release pairs with the acquire in ready(), so a sender
  // that sees true also sees the socket.
  iface->ready_.store(true, std::memory_order_release);
  if (grid::SendDatagram(fd, grid::kIdentityQuery, 8, GroupAddress(), static_cast<u16>(port_)) != 8) return;
  u8 buffer[grid::kReceiveSize];
  int empty = 0;
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Checked before the result is looked at, because the shutdown of the socket can end
      // recvfrom with an error or with 0 bytes.
      if (stopping_) return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      // Every sixth empty datagram costs a 1 ms pause, so a stream of them cannot keep the thread
      // spinning. Other datagrams in between do not reset the count.
      if (++empty > 5) {
        plat::SleepMs(1);
        empty = 0;
      }
      continue;
    }
    HandleDatagram(iface, buffer, static_cast<i32>(n), from);
  }
}

void QornLibGrid::HandleDatagram(QornLibGridInterface* iface, const u8* bytes, i32 length, const sockaddr_in& sender) {
  const u8* record = nullptr;
  i32 recordLength = 0;
  // Strips the prefix; record and recordLength then point into the receive buffer, so handlers
  // must copy whatever they keep.
  if (!grid::SplitGridDatagram(bytes, length, &record, &recordLength)) return;
  if (OnPacket(iface, record, recordLength, sender)) return;
  switch (grid::RecordKind(record, recordLength)) {
    case grid::GridRecord::kIdentity: OnIdentity(iface, record, recordLength, sender); break;
    case grid::GridRecord::kQueryReply: OnQueryReply(iface, record, recordLength); break;
    case grid::GridRecord::kNodeEntry: OnNodeEntry(record, recordLength, sender); break;
    case grid::GridRecord::kNone: break;
  }
}

void QornLibGrid::OnIdentity(QornLibGridInterface* iface, const u8* record, i32 length, const sockaddr_in& sender) {
  grid::IdentityReply reply;
  if (!grid::ReadIdentityReply(record, length, &reply)) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& node : nodes_) {
      std::lock_guard<std::mutex> nodeLock(node->lock_);
      // A peer is the same when address, name and key all match; the sender's port is not
      // compared. A refreshed node keeps its place in nodes_, so age counts from when it was first
      // heard.
      if (node->sender_.sin_addr.s_addr == sender.sin_addr.s_addr && node->name_ == reply.name &&
          node->key_ == reply.key) {
        const i64 before = node->CostLocked();
        node->text_ = reply.text;
        node->flags_ = reply.flags;
        node->number22_ = reply.number22;
        node->number23_ = reply.number23;
        // Only the difference is added: a text growing from 10 to 14 bytes, with the flags
        // unchanged, raises the total by 4.
        storedBytes_ += node->CostLocked() - before;
        return;
      }
    }
    auto node = std::shared_ptr<QornLibGridNode>(new QornLibGridNode);
    node->name_ = std::move(reply.name);
    node->key_ = std::move(reply.key);
    node->text_ = std::move(reply.text);
    node->flags_ = std::move(reply.flags);
    node->number22_ = reply.number22;
    node->number23_ = reply.number23;
    node->sender_ = sender;
    storedBytes_ += node->CostLocked();
    nodes_.push_back(node);
    // A new peer is heard; the oldest ones give way when the grid is full.
    TrimLocked(node.get());
  }
  // Reached only for a new node, since a refresh has returned above. It runs after the lock is
  // released because Send may wait.
  if (iface) iface->Send(grid::kEntryRequest, 8);
}

void QornLibGrid::OnQueryReply(QornLibGridInterface* iface, const u8* record, i32 length) {
  if (!iface) return;
  grid::ReadQueryReply(record, length, iface->address_,
                       [this](u32 id, const u8* data, i32 n) { Complete(id, data, n); });
}

void QornLibGrid::Complete(u32 id, const u8* data, i32 length) {
  // The bytes are copied before the lock is taken, which keeps the locked part short.
  auto reply = std::make_unique<QornLibGridReply>();
  if (data && length > 0) reply->bytes.assign(data, data + length);
  {
    std::lock_guard<std::mutex> lock(lock_);
    Slot* slot = nullptr;
    for (Slot& s : slots_) {
      // The first reply wins: once done is set, a second one for the same id finds no slot and is
      // dropped.
      if (s.id == id && !s.done) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) return;
    slot->reply = std::move(reply);
    slot->done = true;
  }
  // Woken after the lock is given back, so that the asker does not wake only to wait for it.
  slotEvent_.notify_all();
}

void QornLibGrid::OnNodeEntry(const u8* record, i32 length, const sockaddr_in& sender) {
  grid::NodeEntryRecord in;
  if (!grid::ReadNodeEntry(record, length, &in)) return;
  std::lock_guard<std::mutex> lock(lock_);
  QornLibGridNode* node = nullptr;
  for (auto& n : nodes_) {
    // key_ and sender_ are set before a node is stored and not changed afterwards, so they are
    // read here without the node's lock. If several nodes share address and key, the oldest one
    // gets the entry.
    if (n->sender_.sin_addr.s_addr == sender.sin_addr.s_addr && n->key_ == in.key) {
      node = n.get();
      break;
    }
  }
  if (!node) return;
  {
    std::lock_guard<std::mutex> nodeLock(node->lock_);
    for (const auto& e : node->entries_) {
      // A name the node already holds is ignored, so the stored entry stays as it was first
      // received.
      if (e->name_ == in.name) return;
    }
    auto entry = std::make_shared<QornLibGridNodeEntry>();
    entry->name_ = std::move(in.name);
    entry->text_ = std::move(in.text);
    for (int i = 0; i < 6; ++i) {
      if (in.hasPart[i]) entry->SetPart(i + 1, in.parts[i].data(), static_cast<i32>(in.parts[i].size()));
    }
    if (in.hasKinds) entry->SetKinds(in.kinds);
    // Taken before the move below, which leaves entry null.
    const i64 cost = entry->Cost();
    node->entries_.push_front(std::move(entry));
    node->entryBytes_ += cost;
    storedBytes_ += cost;
    // The node keeps its newest entries within its bounds.
    while (node->entries_.size() > 1 && (node->entries_.size() > static_cast<size_t>(kMaxEntries) ||
                                          node->entryBytes_ > kMaxNodeEntryBytes)) {
      const i64 dropped = node->entries_.back()->Cost();
      node->entries_.pop_back();
      node->entryBytes_ -= dropped;
      storedBytes_ -= dropped;
    }
  }
  TrimLocked(node);
}

// Works in two passes: wake everything under the lock, then join without it, because a receiver
// takes lock_ after recvfrom returns and would otherwise never finish. A second call finds no
// thread to join and no socket to close.
void QornLibGrid::Shutdown() {
  std::vector<QornLibGridInterface*> all;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    for (auto& i : interfaces_) {
      all.push_back(i.get());
      const int fd = i->socket_.load();
      if (fd >= 0) shutdown(fd, SHUT_RDWR);  // wakes a receiver blocked in recvfrom
    }
    slotEvent_.notify_all();
  }
  for (QornLibGridInterface* i : all) {
    if (i->receiver_.joinable()) i->receiver_.join();
    // Closed only after the join; closing earlier could let the system reuse the descriptor number
    // while the receiver still reads from it.
    const int fd = i->socket_.exchange(-1);
    if (fd >= 0) close(fd);
    i->ready_.store(false);
  }
}

// ---- Global ids ----

i32 MakeNodeGlobalIdFrom(const char* macText, u32 id[8]) {
  std::fill(id, id + 8, 0u);
  id[0] = 7;
  unsigned b[6];
  if (!macText || std::sscanf(macText, "%x-%x-%x-%x-%x-%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return 0;
  const i32 pid = static_cast<i32>(getpid());
  id[1] = 3;
  // %x accepts more than two digits, so each value is cut to one byte to keep it from spilling
  // into its neighbours when they are joined.
  for (unsigned& v : b) v &= 0xFF;
  id[2] = (b[0] << 16) | b[1];
  id[3] = (static_cast<u32>(b[2]) << 24) | (static_cast<u32>(b[3]) << 16) | (static_cast<u32>(b[4]) << 8) | b[5];
  id[4] = static_cast<u32>(pid);
  return pid;
}

i32 MakeNodeGlobalId(u32 id[8]) { return MakeNodeGlobalIdFrom(foundation::GetMacAddress(), id); }

}  // namespace lw::transport

namespace lw::transport::testing {

// Storing 0xFFFFFFFF makes the next id 1, which exercises the wrap.
void SetGridRequestCounter(u32 value) { g_requestCounter.store(value); }

}  // namespace lw::transport::testing
