// HostSpec: one node of a connection spec, the text a host is made from: "server1:8209", or items such
// as "host(server1:8209) group(sales) disk(/queue/out.dat)". Further host parts chain further nodes.
//
// Items (keywords in any case), read in this order on each pass until a pass reads nothing:
//   grid | grid()            the local grid (flags + 10)
//   group(NAME)              lower-cased, at most 131 characters kept
//   email(RECIPIENT)         at most 131
//   point(ITEMS)             the inside is read as further items
//   host(N:P) ip(N:P) udp(N:P)   a host part (udp adds flags 2); the plain form (no '(' anywhere) reads
//                            host parts without a keyword and sets flags 3
//   disk(PATH) dmeg(PATH) file(PATH)
//
// Thread safety: a plain value, except that Resolve may be called from several threads. A host publishes
// its chain whole and changes only copies of it.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/types.h"

namespace lw::transport {

// The folder of table definitions a "dmeg(" item names. Its handler belongs to the data side, which
// makes it on first use through the host transport's definition hook.
class DefinitionHandler {
 public:
  virtual ~DefinitionHandler() = default;
};

struct HostSpecDefinitionPart {
  static constexpr i32 kPathSize = 260;
  char path[kPathSize] = {};
  std::unique_ptr<DefinitionHandler> handler;
};

struct HostSpecEmailPart {
  static constexpr i32 kTextSize = 132;
  char recipient[kTextSize] = {};
  char sender[kTextSize] = {};
  char mailServer[kTextSize] = {};
};

class HostSpec {
 public:
  static constexpr i32 kNameSize = 132;
  static constexpr u32 kFlagPlain = 1;
  static constexpr u32 kFlagLan = 2;
  static constexpr u32 kFlagGrid = 8;

  HostSpec() = default;
  ~HostSpec();
  HostSpec(const HostSpec&) = delete;
  HostSpec& operator=(const HostSpec&) = delete;

  // Parses text into this node (what it holds stays unless an item replaces it). Null reads as empty.
  void Parse(const char* text);
  // A copy of this node and its chain (a host changes a copy, never the chain a request reads). A
  // definition part is copied without its handler, which is made again on first use; addresses are
  // resolved again.
  std::unique_ptr<HostSpec> Clone() const;
  // Takes group, host name, port, paths, e-mail and definition parts and the chain from other; flags,
  // preset level and the resolved address are not carried.
  void MoveFrom(HostSpec* other);

  // The node's IPv4 address and port, worked out once. false when the name resolves to no IPv4
  // address (nothing may be sent then).
  bool Resolve(sockaddr_in* out);

  // Whether this chain and other name the same TCP peers: node by node, the same host name and port.
  bool SamePeers(const HostSpec& other) const;

  const char* hostName() const { return hostName_; }
  i32 port() const { return port_; }
  void setPort(i32 port) { port_ = port; resolved_ = 0; }
  const char* groupName() const { return groupName_; }
  u32 flags() const { return flags_; }
  i32 presetLevel() const { return presetLevel_; }
  void setPresetLevel(i32 level) { presetLevel_ = level; }
  const std::string& filePath() const { return filePath_; }
  const std::string& diskPath() const { return diskPath_; }
  HostSpecEmailPart* email() const { return email_.get(); }
  HostSpecDefinitionPart* definition() const { return definition_.get(); }
  HostSpec* next() const { return next_.get(); }
  bool IsGrid() const { return (flags_ & kFlagGrid) != 0; }

 private:
  // Reads a host part at *cursor into node; returns the node that holds it.
  const char* ReadHostPart(const char* p, HostSpec* node);

  std::string filePath_;
  std::string diskPath_;
  char groupName_[kNameSize] = {};
  std::unique_ptr<HostSpecEmailPart> email_;
  std::unique_ptr<HostSpecDefinitionPart> definition_;
  std::unique_ptr<HostSpec> next_;
  char hostName_[kNameSize] = {};
  i32 port_ = 0;
  u32 flags_ = 0;
  i32 presetLevel_ = 0;
  // 0 not yet, 1 resolved to address_, -1 the name gave no address. Requests and checks of one host
  // may resolve its nodes together.
  std::mutex resolving_;
  i32 resolved_ = 0;
  sockaddr_in address_{};
};

}  // namespace lw::transport
