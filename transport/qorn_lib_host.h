// QornLibHost: one server that requests go to, made from a connection text (host_spec.h). It carries what
// the host roads need: the chain of connection nodes, one kept TCP connection with its lock, the
// negotiated protocol level, its own copies of the login texts and of an authorise request, a reply
// cache (reply_cache.h) and the variables and named objects the data side keeps per host (host_stores.h).
//
// Hosts are found or made through the process-wide directory, or made stand-alone by Create. Directory,
// grid and default hosts live until the process ends; Create hosts until Delete.
//
// The directory tells hosts apart by port, group and host name (case-sensitive), and, when the lookup
// names them, by its login identity and by its sink parts (disk, file, e-mail, definition folder): a
// caller never borrows another caller's login or files.
//
// The kept connection belongs to the peers and login it was opened with: after a change of the host
// names or ports of the chain, the login texts, the login option or the authorise copy, the next TCP
// request closes it and connects and logs in afresh. Setting the same values again keeps it.
//
// Thread-safe: the directory has one lock; each host's stores have one; the socket exchange has one,
// held for a whole request (one TCP request per host at a time). What a request reads of its host (the
// connection chain, login texts and option, authorise copy) is one immutable HostSetup, replaced whole
// by the setters: a request keeps the setup it began with, so a change during the request frees nothing
// the request reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_host_description.h"
#include "records/client/qorn_lib_request_address.h"
#include "transport/authorise_request.h"
#include "transport/host_spec.h"
#include "transport/host_stores.h"
#include "transport/reply_cache.h"

namespace lw::transport {

class QornLibGrid;

// A host's connection chain and login, as one value that is replaced, never changed, once published.
// The chain's nodes still resolve their addresses and hold their lazily made parts (definition handler).
struct HostSetup {
  std::shared_ptr<HostSpec> spec = std::make_shared<HostSpec>();
  std::string login1;
  std::string login2;
  i32 loginOption = 0;
  std::shared_ptr<const QornLibAuthoriseRequest> authorise;
  // Changes with every change of the peers the chain names (host names, ports) and of what the login
  // sends (texts, option, authorise copy): a kept connection opened under another value is not used again.
  u64 connectionGeneration = 0;
};

class QornLibHost : public records::QornLibHostDescription {
 public:
  static constexpr u32 kFlagTrace = 1;
  static constexpr u32 kOwnedByCreate = 1;

  QornLibHost();
  ~QornLibHost();
  QornLibHost(const QornLibHost&) = delete;
  QornLibHost& operator=(const QornLibHost&) = delete;

  // ---- Directory ----
  // Null or empty text: the newest directory host (null when there is none).
  static QornLibHost* FindOrCreate(const char* text, const QornLibAuthoriseRequest* auth);
  // As FindOrCreate; a host made here keeps a copy of login1 as its login text 1.
  static QornLibHost* FindOrCreateForLogin(const char* text, const char* login1);
  // A host off the directory (flags of the connection text kept); port != 0 replaces the first node's port.
  static QornLibHost* Create(const char* text, i32 port, const char* login1);
  static QornLibHost* DefaultHost();
  // The transport host behind a host pointer a client carries; null when it is not a live host of ours.
  static QornLibHost* FromRecordsHost(records::QornLibHostDescription* host);
  // Frees a Create host (others stay); a set busy flag is cleared and waited on 10 ms first.
  void Delete();

  // ---- The LAN (grid/lan_host.cc) ----
  // A new host bound to the grid of port 8209, recorded as the process's local grid host.
  static QornLibHost* LocalGridHost();
  // The local grid host, made by LocalGridHost when there is none (a "grid" connection text finds it).
  static QornLibHost* LocalGridHostOnce();
  // With gridFlag: "QORNIDQY" through the 8209 grid first, and the host's spec is "grid". The host is
  // off the directory and the caller's (Delete frees it).
  static QornLibHost* CreateGridHost(i32 gridFlag, const char* login1);
  // The grid of the local grid host (null for other hosts, and after the grids were shut down).
  QornLibGrid* grid() const;
  // Asks the LAN for servers ("IDQY" to the discovery group, port 8310) and collects the answers for at
  // most 141 quiet polls of 1 ms and 2 s in all, adding at most 256 hosts; clear empties the list first.
  // Returns the number of hosts on the list. Answers are not authenticated: confirm a server before
  // sending it credentials.
  static i32 Discover(i32 clear);
  // Index 0 = the newest; valid until the host leaves the list (a Discover that clears, or newer answers
  // past the list's bounds of 1024 hosts and 4 MiB).
  static QornLibHost* GetDiscovered(i32 index);
  // "host:port" of the first node, cut to size (with its NUL).
  void GetAddressText(char* buffer, i32 size);
  // The host's name, cut to size (with its NUL).
  void GetName(char* buffer, i32 size) const;
  // Announces the request to the LAN grids the first node's port selects, when that node allows it
  // (flags 2 set, 4 clear) and the request is at most 480 bytes; the number of interfaces sent through.
  i32 Flood(records::QornLibClient* request);
  // The process's discovery socket (the same socket discovery uses), opened once; -1 when none.
  static int OpenNudgeSocket();
  // Sends the 4 bytes to the discovery group, port 8310: the count sent, or the error number.
  static i32 SendNudge(const u8* bytes);

  // ---- Spec and login ----
  // Parses text into a copy of the chain (added to what is there) that then replaces it.
  void SetSpec(const char* text);
  // The chain published now: valid until a SetSpec replaces it (for setting a host up, and tests).
  HostSpec& spec() { return *Setup()->spec; }
  void SetLoginText1(const char* text);
  void SetLoginText2(const char* text);
  std::string loginText1() const { return Setup()->login1; }
  std::string loginText2() const { return Setup()->login2; }
  i32 GetLoginOption() const { return Setup()->loginOption; }
  void SetLoginOption(i32 option);
  std::shared_ptr<const QornLibAuthoriseRequest> authorise() const { return Setup()->authorise; }
  void SetAuthorise(const QornLibAuthoriseRequest* auth);
  // The setup a request reads from start to end.
  std::shared_ptr<const HostSetup> Setup() const;
  u32 GetFlags() const { return flags_.load(std::memory_order_relaxed); }
  void SetFlags(u32 flags) { flags_.store(flags, std::memory_order_relaxed); }
  u32 GetOwnership() const { return ownership_; }
  const std::string& name() const { return name_; }
  void SetName(const char* name) { name_ = name ? name : ""; }
  void SetBusy(i32 busy) { busy_ = busy; }

  // ---- The roads (host_transact.cc, host_tcp.cc) ----
  i32 Transact(records::QornLibClient* client, records::QornLibErrorBlock* status,
               records::QornLibRequestAddress* address);
  i32 GetLevel();
  i32 Renegotiate();
  void CloseSocket();
  // Under the exchange lock: whether the host has a connection open now (tests and descriptions).
  bool HasSocket();
  // Reads one reply from a connection made elsewhere, which becomes the host's kept connection (the
  // fuzz targets feed the reader this way). Nothing is resent; the wait is bounded by waitMs.
  i32 ReadReplyFrom(int fd, records::QornLibClient* client, records::QornLibErrorBlock* status, i32 waitMs);

  // ---- Checks (host_probe.cc) ----
  // Whether the first node with a host name speaks the protocol: 0 it answered the probe "QORC" or
  // "QORN"; 2 no node names a host; 3 another or a short answer; 4 no socket; 5 no connection (refused,
  // unreachable, or the connect wait ran out); 6 not writable; 7 no answer within the probe wait.
  i32 Probe();
  // host when it is a live host made by Create or on the directory; null for null, a deleted or foreign
  // pointer (looked up, never read) and any other host (discovered, grid).
  static QornLibHost* Validate(QornLibHost* host);
  // The first node with a host name, an e-mail part, a definition folder or a disk path; null when none.
  // Valid while the chain is published (until a SetSpec replaces it).
  HostSpec* FindHostSpec();
  HostSpec* FindEmailSpec();
  HostSpec* FindDmegSpec();
  HostSpec* FindDiskSpec();

  // ---- Stores ----
  // Installs the cached reply for the client's request; 1 when there was one.
  i32 LookupReply(records::QornLibClient* client);
  // Keeps the client's request and reply (see reply_cache.h for what is kept).
  void StoreReply(records::QornLibClient* client);
  i32 CountHits();
  i32 FindVariable(const char* name, u8* value32, HostVariableBlock** block, i32* slot);
  void SetVariable(const char* name, const u8* value32);
  NamedObject* AddNamedObject(NamedObject* object);
  NamedObject* FindTableDef(const char* name);
  // Drops the reply cache and every named object.
  void ReleaseCaches();

 private:
  static bool Matches(QornLibHost* host, HostSpec& spec, const QornLibAuthoriseRequest* auth,
                      const char* login1);
  // The listed host matching the connection text (with the login's authorisation or login text 1), else
  // a new one put first on the directory; the local grid host for a grid text.
  static QornLibHost* FindOrList(const char* text, const QornLibAuthoriseRequest* auth, const char* login1);
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void TraceDump(const void* data, i32 length);
  bool Tracing() const { return (GetFlags() & kFlagTrace) != 0; }
  // Called with the exchange lock held.
  void Negotiate(const HostSetup& setup);
  i32 TcpRoad(records::QornLibClient* client, records::QornLibErrorBlock* status,
              records::QornLibRequestAddress* address, const u8* request, i32 length, bool isChange,
              const HostSetup& setup);
  // Publishes a changed copy of the setup.
  template <typename Change>
  void ChangeSetup(Change change) {
    std::lock_guard<std::mutex> lock(setupLock_);
    auto next = std::make_shared<HostSetup>(*setup_);
    change(*next);
    setup_ = std::move(next);
    SyncDescription(*setup_);
  }
  // Publishes a changed copy of the chain; a chain naming other peers retires the kept connection.
  template <typename Change>
  void ChangeSpec(Change change) {
    ChangeSetup([&](HostSetup& setup) {
      std::shared_ptr<HostSpec> spec = setup.spec->Clone();
      change(*spec);
      if (!spec->SamePeers(*setup.spec)) ++setup.connectionGeneration;
      setup.spec = std::move(spec);
    });
  }
  void SyncDescription(const HostSetup& setup);
  // The kept connection, or a new one opened with hello and login; -1 when no node could be reached.
  // Called with the exchange lock held.
  int GetSocketTcp(records::QornLibErrorBlock* status, const HostSetup& setup);
  void CloseSocketLocked();
  i32 ReadReply(records::QornLibClient* client, records::QornLibErrorBlock* status, const u8* request,
                i32 length, bool resendAllowed, std::chrono::steady_clock::time_point deadline,
                const HostSetup& setup);

  std::mutex exchange_;  // the socket and every exchange over it
  u64 socketGeneration_ = 0;  // the connection generation the kept connection was opened under (exchange_)
  std::mutex stores_;    // reply cache, variables, named objects
  std::unique_ptr<ReplyCache> cache_;
  HostStores stored_;
  std::atomic<u32> flags_{0};
  mutable std::mutex setupLock_;  // taken only to read or replace setup_
  std::shared_ptr<const HostSetup> setup_ = std::make_shared<HostSetup>();
  u32 ownership_ = 0;
  std::string name_;
  std::atomic<i32> busy_{0};
  bool directory_ = false;
  u32 gridPort_ = 0;  // the local grid host's grid, found by port so that a shut-down grid is never used
  // Sends through the grid; false when no reply came and the next roads are to be tried.
  bool GridRoad(records::QornLibClient* client, records::QornLibRequestAddress* address, const u8* request,
                i32 length, i32* result);
  // A new host off the directory that our road knows (FromRecordsHost finds it).
  static QornLibHost* NewKnownHost();
};

// The flood of a client's request through its host, written to the client trace when the client's
// trace flag is set.
void FloodClient(records::QornLibClient* client);
// A request whose transmit buffer already holds bytes is left alone (the bytes written so far are
// returned); otherwise a record with the tag is started.
i32 StartRecordIfEmpty(records::QornLibClient* client, const char* tag);
// "QORNIDQY" through the interfaces of the grids the node's port selects (0: every grid).
i32 SendIdentityQuery(const HostSpec& spec);

}  // namespace lw::transport
