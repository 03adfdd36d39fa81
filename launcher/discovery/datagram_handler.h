// How the discovery service acts on one received datagram: answer a search from a new searcher, keep a
// copy of a host, database, retailer-system or program record with the sender's address added, or
// drop it. Sockets are not here: the read thread sends what this asks for. Used by the read thread
// only (one thread at a time); the stores it writes to are safe from any thread.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "launcher/discovery/discovery_stores.h"
#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::launcher {

enum class DatagramAnswer {
  kNone,
  kGroup,              // the program record to the group from the entry's multicast socket
  kGroupAndBroadcast,  // ... and to 255.255.255.255 from its unicast socket
};

class DatagramHandler {
 public:
  explicit DatagramHandler(DiscoveryStores& stores);
  ~DatagramHandler();
  DatagramHandler(const DatagramHandler&) = delete;
  DatagramHandler& operator=(const DatagramHandler&) = delete;

  // The search this process sent first; hearing it back empties it (OwnSearch() then gives nothing).
  void SetOwnSearch(const u8* data, i32 length) { own_search_.assign(data, data + length); }
  const std::vector<u8>& OwnSearch() const { return own_search_; }
  // Adds an id of a search sent or answered; the oldest go above 1000.
  void RememberSearchId(const std::string& id);
  bool KnowsSearchId(const std::string& id) const;

  // Acts on [data, data + length) (at least 8 bytes) from `sender` (first octet in the low byte).
  // `via_unicast`: it came to the unicast socket; `joined`: the entry is a member of the group.
  DatagramAnswer Act(const u8* data, i32 length, u32 sender, bool via_unicast, bool joined);

 private:
  DatagramAnswer ActOnSearch(const u8* data, i32 length, bool via_unicast, bool joined);
  bool IsValidDatagram(const u8* data, i32 length);

  DiscoveryStores& stores_;
  std::unique_ptr<records::QornLibClient> checker_;  // looks at each datagram in place
  std::vector<u8> own_search_;
  std::deque<std::string> g_arrSearchIds;
  // Reused from datagram to datagram, so that a program announcing itself again costs no allocation.
  std::vector<u8> scratch_;
  std::string key_;
};

// *out becomes a copy of the well-formed record [data, data + length) with every field 200 and 201 it
// carries dropped, then field 200 = sender and, when `received_time`, field 201 = the local time now.
// With `id_text`, the text of its first field 104 (at most id_max bytes, up to a zero byte) is appended
// to it on the way.
void CopyWithSender(const u8* data, i32 length, u32 sender, bool received_time, std::vector<u8>* out,
                    std::string* id_text = nullptr, size_t id_max = 0);

// The text of the record's first field `id`, at most `max` bytes and up to a zero byte; `present` says
// whether the field is there at all. The record must be one IsValidRecord accepted.
std::string FieldTextOf(const u8* data, i32 length, u32 id, size_t max, bool* present);

}  // namespace lw::launcher
