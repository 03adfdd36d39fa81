/*
 * Finds, makes and frees hosts, and manages their setup, trace output and per-host stores. One
 * directory lock guards the list that text lookups search and the wider set of live hosts that
 * pointer checks use. Setters copy the published setup, change the copy and swap it in, after
 * which the record layer's description is refreshed. Replies, variables and named objects sit
 * behind a separate stores lock. Lookups take a host's setup lock while holding the directory
 * lock, so code that changes a setup must not take the directory lock inside the change.
 */
#include "transport/qorn_lib_host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <list>
#include <unordered_set>

#include "platform/clock.h"
#include "transport/client_trace.h"
#include "records/client/qorn_lib_reply_set.h"

namespace lw::transport {
namespace {

// The directory (newest first) and every live host, so that a host pointer a client carries can be
// checked before it is used as ours.
struct Directory {
  std::mutex lock;
  std::list<QornLibHost*> hosts;
  // Wider than hosts: it also holds the default host and those made by Create, which a text lookup
  // does not find.
  std::unordered_set<const records::QornLibHostDescription*> live;
  QornLibHost* defaultHost = nullptr;
};

Directory& Dir() {
  static Directory* d = new Directory;  // lives to the end of the process with its hosts
  return *d;
}

// Null and empty text count as equal.
bool SameText(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

bool SameBytes(const u8* a, i32 na, const u8* b, i32 nb) {
  // Equal lengths of zero or less match without touching the pointers, which may then be null.
  return na == nb && (na <= 0 || std::memcmp(a, b, static_cast<size_t>(na)) == 0);
}

bool SameIdentity(const QornLibAuthoriseRequest* a, const QornLibAuthoriseRequest* b) {
  // Two absent requests are the same identity; one absent and one present are not.
  if (!a || !b) return !a && !b;
  const u8* va = a->GetAuthoriseValue();
  const u8* vb = b->GetAuthoriseValue();
  return SameText(a->GetUserName(), b->GetUserName()) && SameText(a->GetPassword(), b->GetPassword()) &&
         SameText(a->GetLoginField20(), b->GetLoginField20()) &&
         SameText(a->GetLoginField1(), b->GetLoginField1()) && a->GetFlags() == b->GetFlags() &&
         ((!va && !vb) || (va && vb && std::memcmp(va, vb, QornLibAuthoriseRequest::kValueSize) == 0)) &&
         a->GetScrambleKeyKind() == b->GetScrambleKeyKind() &&
         SameBytes(a->GetScrambleKey(), a->GetScrambleKeyLength(), b->GetScrambleKey(),
                   b->GetScrambleKeyLength());
}

bool NamesSink(HostSpec& s) {
  return !s.diskPath().empty() || !s.filePath().empty() || s.email() || s.definition();
}

bool SameSinks(HostSpec& a, HostSpec& b) {
  auto recipient = [](HostSpec& s) { return s.email() ? s.email()->recipient : ""; };
  auto definition = [](HostSpec& s) { return s.definition() ? s.definition()->path : ""; };
  // Presence is compared as well as the text, because a missing e-mail part and an empty recipient
  // both read as "" here.
  return a.diskPath() == b.diskPath() && a.filePath() == b.filePath() && (!a.email()) == (!b.email()) &&
         SameText(recipient(a), recipient(b)) && (!a.definition()) == (!b.definition()) &&
         SameText(definition(a), definition(b));
}

QornLibHost* Register(QornLibHost* host) {
  Directory& d = Dir();
  std::lock_guard<std::mutex> lock(d.lock);
  d.live.insert(host);
  return host;
}

}  // namespace

QornLibHost::QornLibHost() = default;

QornLibHost::~QornLibHost() {
  if (Tracing()) {
    std::lock_guard<std::mutex> lock(ClientTraceLock());
    if (FILE* f = ClientTraceStream()) {
      TraceTimeStamp(f);
      fputs("Destructing QornLibHost\n", f);
      fflush(f);
    }
  }
  {
    // Unlinked before the socket and stores are torn down, so no lookup can hand out a host that
    // is partly destroyed. Removal does nothing for a host that was not on the list.
    Directory& d = Dir();
    std::lock_guard<std::mutex> lock(d.lock);
    d.hosts.remove(this);
    d.live.erase(this);
    if (d.defaultHost == this) d.defaultHost = nullptr;
  }
  CloseSocket();
  std::lock_guard<std::mutex> lock(stores_);
  cache_.reset();
  stored_.DeleteNamedObjects();
}

bool QornLibHost::Matches(QornLibHost* host, HostSpec& spec, const QornLibAuthoriseRequest* auth,
                          const char* login1) {
  // Holding the shared pointer keeps the chain alive for the comparison, even if a setter replaces
  // the setup meanwhile.
  const std::shared_ptr<const HostSetup> setup = host->Setup();
  HostSpec& own = *setup->spec;
  if (own.port() != spec.port() || std::strcmp(own.groupName(), spec.groupName()) != 0 ||
      std::strcmp(own.hostName(), spec.hostName()) != 0) {
    return false;
  }
  // A lookup that names a login or a sink must find exactly that one; naming none takes the host.
  if (NamesSink(spec) && !SameSinks(own, spec)) return false;
  if (auth && !SameIdentity(auth, setup->authorise.get())) return false;
  // Null login1 asks for no check, while "" matches only a host whose login text 1 is empty.
  if (login1 && setup->login1 != login1) return false;
  return true;
}

QornLibHost* QornLibHost::FindOrCreate(const char* text, const QornLibAuthoriseRequest* auth) {
  if (!text || !*text) {
    Directory& d = Dir();
    std::lock_guard<std::mutex> lock(d.lock);
    return d.hosts.empty() ? nullptr : d.hosts.front();
  }
  return FindOrList(text, auth, nullptr);
}

QornLibHost* QornLibHost::FindOrCreateForLogin(const char* text, const char* login1) {
  // With no text the login is not considered: the newest listed host is returned whatever its
  // login.
  if (!text || !*text) return FindOrCreate(text, nullptr);
  return FindOrList(text, nullptr, login1);
}

QornLibHost* QornLibHost::FindOrList(const char* text, const QornLibAuthoriseRequest* auth, const char* login1) {
  HostSpec parsed;
  parsed.Parse(text);
  if (parsed.IsGrid()) {
    // Done before the directory lock is taken, as registering a host takes that same lock and the
    // mutex is not recursive. A null grid host falls through to the ordinary search.
    if (QornLibHost* grid = LocalGridHostOnce()) return grid;
  }
  Directory& d = Dir();
  QornLibHost* made = nullptr;
  {
    // Held from the search through the insertion, so two threads asking for the same new text get
    // one host instead of two.
    std::lock_guard<std::mutex> lock(d.lock);
    for (QornLibHost* h : d.hosts) {
      if (Matches(h, parsed, auth, login1)) return h;
    }
    made = new QornLibHost;
    // Copying a HostSetup copies only the pointer to its chain, so this fills the chain in place.
    // That is allowed only while no other thread can reach the host; later changes go through
    // ChangeSpec, which clones it.
    made->ChangeSetup([&](HostSetup& setup) {
      setup.spec->MoveFrom(&parsed);  // the new host's own chain, not published yet
      if (auth) setup.authorise = std::make_shared<QornLibAuthoriseRequest>(*auth);
      if (login1) setup.login1 = login1;
    });
    made->directory_ = true;
    d.hosts.push_front(made);
    d.live.insert(made);
  }
  return made;
}

QornLibHost* QornLibHost::Create(const char* text, i32 port, const char* login1) {
  if (!text || !*text) return nullptr;
  auto* host = new QornLibHost;
  host->ChangeSetup([&](HostSetup& setup) {
    setup.spec->Parse(text);  // the new host's own chain, not published yet
    // Applied after parsing so that it overrides a port given in the text; 0 keeps the parsed one.
    if (port != 0) setup.spec->setPort(port);
    setup.login1 = login1 ? login1 : "";
  });
  // This mark is what lets Delete free the host; hosts without it survive the call.
  host->ownership_ = kOwnedByCreate;
  return Register(host);
}

QornLibHost* QornLibHost::NewKnownHost() { return Register(new QornLibHost); }

QornLibHost* QornLibHost::DefaultHost() {
  Directory& d = Dir();
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (d.defaultHost) return d.defaultHost;
    // Not put on the hosts list, so an empty connection text does not return it.
    d.defaultHost = new QornLibHost;
    d.live.insert(d.defaultHost);
  }
  return d.defaultHost;
}

QornLibHost* QornLibHost::FromRecordsHost(records::QornLibHostDescription* host) {
  if (!host) return nullptr;
  Directory& d = Dir();
  std::lock_guard<std::mutex> lock(d.lock);
  // The pointer is only compared with the live set, not dereferenced, so a stale one is harmless
  // to look up. The downcast is valid because only QornLibHost objects are inserted.
  return d.live.count(host) ? static_cast<QornLibHost*>(host) : nullptr;
}

void QornLibHost::Delete() {
  // The flag is cleared and read in one step, and the pause happens only if it was set. It is a
  // fixed 10 ms, not a wait for a signal.
  if (busy_.exchange(0) != 0) {
    plat::SleepMs(10);
  }
  if (ownership_ & kOwnedByCreate) delete this;
}

std::shared_ptr<const HostSetup> QornLibHost::Setup() const {
  // The lock covers just the pointer copy; the caller then reads the setup without it.
  std::lock_guard<std::mutex> lock(setupLock_);
  return setup_;
}

void QornLibHost::SetSpec(const char* text) {
  if (!text || !*text) return;
  // Parse runs on a clone, so requests under way keep the old chain. The generation moves only if
  // the peers differ.
  ChangeSpec([&](HostSpec& spec) { spec.Parse(text); });
}

void QornLibHost::SetLoginText1(const char* text) {
  ChangeSetup([&](HostSetup& setup) {
    const std::string next = text ? text : "";
    // Compared before the assignment, so repeating a value keeps the connection. Going from "a" to
    // "b" adds one to the generation, and a second "b" adds nothing. Null is stored as "".
    if (next != setup.login1) ++setup.connectionGeneration;
    setup.login1 = next;
  });
}
void QornLibHost::SetLoginText2(const char* text) {
  ChangeSetup([&](HostSetup& setup) {
    const std::string next = text ? text : "";
    if (next != setup.login2) ++setup.connectionGeneration;
    setup.login2 = next;
  });
}
void QornLibHost::SetLoginOption(i32 option) {
  ChangeSetup([&](HostSetup& setup) {
    if (option != setup.loginOption) ++setup.connectionGeneration;
    setup.loginOption = option;
  });
}

void QornLibHost::SetAuthorise(const QornLibAuthoriseRequest* auth) {
  std::shared_ptr<const QornLibAuthoriseRequest> copy;
  // The host keeps its own copy, made before the setup lock is taken. A null request leaves the
  // copy null, which clears the stored one.
  if (auth) copy = std::make_shared<QornLibAuthoriseRequest>(*auth);
  ChangeSetup([&](HostSetup& setup) {
    // Must come before the move below, which empties copy.
    if (!SameIdentity(setup.authorise.get(), copy.get())) ++setup.connectionGeneration;
    setup.authorise = std::move(copy);
  });
}

// The record layer describes a host by its first node; keep that copy current. Called under the setup
// lock; the texts it points at belong to the setup's chain.
void QornLibHost::SyncDescription(const HostSetup& setup) {
  const HostSpec& spec = *setup.spec;
  std::memcpy(connection.groupName, spec.groupName(), sizeof connection.groupName);
  std::memcpy(connection.hostName, spec.hostName(), sizeof connection.hostName);
  connection.port = spec.port();
  connection.flags = static_cast<i32>(spec.flags());
  connection.protocol = spec.presetLevel();
  // Points into the chain's own string, so it holds only while that chain lives; each published
  // setup sets it again.
  connection.inFile = spec.filePath().empty() ? nullptr : spec.filePath().c_str();
  connection.writeFile = spec.diskPath().empty() ? nullptr : spec.diskPath().c_str();
}

void QornLibHost::Trace(const char* format, ...) {
  // With tracing off, the call returns before it touches the shared trace lock.
  if (!Tracing()) return;
  std::lock_guard<std::mutex> lock(ClientTraceLock());
  FILE* f = ClientTraceStream();
  if (!f) return;
  TraceTimeStamp(f);
  va_list args;
  va_start(args, format);
  vfprintf(f, format, args);
  va_end(args);
  fflush(f);
}

void QornLibHost::TraceDump(const void* data, i32 length) {
  if (!Tracing()) return;
  std::lock_guard<std::mutex> lock(ClientTraceLock());
  if (FILE* f = ClientTraceStream()) {
    TraceHexDump(f, data, length);
    fflush(f);
  }
}

// ---- Stores ----

i32 QornLibHost::LookupReply(records::QornLibClient* client) {
  if (!client) return 0;
  std::lock_guard<std::mutex> lock(stores_);
  if (!cache_) return 0;
  const std::vector<u8>* reply = cache_->Lookup(client->GetTxBuffer(), client->GetTxLength());
  if (!reply) return 0;
  // Installed while the stores lock is held, because reply points into the cache and another
  // thread could drop or change the entry.
  client->SetReply(reply->data(), static_cast<i32>(reply->size()));
  return 1;
}

void QornLibHost::StoreReply(records::QornLibClient* client) {
  if (!client) return;
  const u8* data = nullptr;
  i32 length = 0;
  // A raw reply is preferred; otherwise the first reply set is used, packed first if it is still
  // pending so that its data and length are current. With neither, the insert gets null and length
  // 0.
  if (client->GetRxEnd()) {
    data = client->GetRxBuffer();
    length = client->GetRxLength();
  } else if (records::QornLibReplySet* set = client->GetReplySet(0)) {
    if (set->GetFlags() & records::QornLibReplySet::kPending) set->Pack();
    data = set->GetData();
    length = set->GetLength();
  }
  std::lock_guard<std::mutex> lock(stores_);
  if (!cache_) cache_ = std::make_unique<ReplyCache>();
  cache_->Insert(client->GetTxBuffer(), client->GetTxLength(), data, length);
}

i32 QornLibHost::CountHits() {
  std::lock_guard<std::mutex> lock(stores_);
  // -1 tells a host with no cache yet from one whose cache has a count of 0.
  return cache_ ? cache_->CountHits() : -1;
}

i32 QornLibHost::FindVariable(const char* name, u8* value32, HostVariableBlock** block, i32* slot) {
  std::lock_guard<std::mutex> lock(stores_);
  return stored_.FindVariable(name, value32, block, slot);
}

void QornLibHost::SetVariable(const char* name, const u8* value32) {
  std::lock_guard<std::mutex> lock(stores_);
  stored_.SetVariable(name, value32);
}

NamedObject* QornLibHost::AddNamedObject(NamedObject* object) {
  std::lock_guard<std::mutex> lock(stores_);
  return stored_.AddNamedObject(object);
}

NamedObject* QornLibHost::FindTableDef(const char* name) {
  std::lock_guard<std::mutex> lock(stores_);
  return stored_.FindNamed(name);
}

void QornLibHost::ReleaseCaches() {
  std::lock_guard<std::mutex> lock(stores_);
  // The next StoreReply makes a fresh cache; until then lookups answer 0.
  cache_.reset();
  stored_.DeleteNamedObjects();
}

}  // namespace lw::transport
