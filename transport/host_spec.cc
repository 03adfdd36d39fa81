/*
 * Turns connection text into a chain of nodes, each holding one host name and port, and finds
 * their IPv4 addresses on demand. Parse moves one cursor through the text; its helpers take the
 * cursor and return where they stopped. Host parts fill or extend the chain, while flags, group,
 * paths, e-mail and definition stay on the node Parse was called on. Resolve keeps its result,
 * failure included, under the node's mutex; the other methods take no lock, so nothing may change
 * a node while another thread reads it.
 */
#include "transport/host_spec.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>

namespace lw::transport {
namespace {

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// A prefix test, so "gridlock" passes for "grid". strncasecmp stops at the NUL of a shorter text,
// so p is not read past its end.
bool Keyword(const char* p, const char* word) { return strncasecmp(p, word, std::strlen(word)) == 0; }

// Copies up to stop characters (or the end) into out (size bytes with its NUL; the rest is skipped) and
// returns the cursor at the stop character.
const char* CopyUntil(const char* p, const char* stops, char* out, i32 size, bool lower) {
  i32 n = 0;
  while (*p && !std::strchr(stops, *p)) {
    char c = *p++;
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (n < size - 1) out[n++] = c;
  }
  out[n] = 0;
  return p;
}

// Unlike CopyUntil this has no length limit and steps past the ')' itself. Without a ')' the rest
// of the text becomes the path.
const char* CopyPath(const char* p, std::string* out) {
  const char* start = p;
  while (*p && *p != ')') ++p;
  out->assign(start, static_cast<size_t>(p - start));
  if (*p == ')') ++p;
  return p;
}

}  // namespace

HostSpec::~HostSpec() {
  // A long chain is released node by node, not by recursion.
  std::unique_ptr<HostSpec> rest = std::move(next_);
  while (rest) rest = std::move(rest->next_);
}

const char* HostSpec::ReadHostPart(const char* p, HostSpec* node) {
  p = CopyUntil(p, "):", node->hostName_, kNameSize, false);
  node->port_ = 0;
  node->resolved_ = 0;
  if (*p == ':') {
    ++p;
    i64 port = 0;
    while (*p >= '0' && *p <= '9') {
      // Growth stops once port reaches INT32_MAX, so the largest value, 2147483646 * 10 + 9, still
      // fits 64 bits; further digits are only skipped.
      if (port < INT32_MAX) port = port * 10 + (*p - '0');
      ++p;
    }
    node->port_ = port > INT32_MAX ? INT32_MAX : static_cast<i32>(port);
  }
  if (*p == ')') ++p;
  return p;
}

void HostSpec::Parse(const char* text) {
  const char* p = SkipBlanks(text ? text : "");
  const bool plain = std::strchr(p, '(') == nullptr;
  // Assigned, not added: a plain text drops flags left by an earlier Parse.
  if (plain) flags_ = kFlagPlain | kFlagLan;
  HostSpec* node = this;  // the node for the next host part; null: append a new one
  HostSpec* tail = this;
  while (tail->next_) tail = tail->next_.get();
  for (;;) {
    // Within the loop blanks are skipped only here, so after "group(a) " the later tests fail and
    // the next pass reads the following item; this lets items stand in any order.
    p = SkipBlanks(p);
    if (!*p) break;
    const char* start = p;
    if (Keyword(p, "grid")) {
      p += 4;
      if (*p == '(') {
        ++p;
        if (*p == ')') ++p;
      }
      // kFlagLan | kFlagGrid, 2 + 8.
      flags_ |= 10;
    }
    if (Keyword(p, "group(")) {
      p = CopyUntil(p + 6, ")", groupName_, kNameSize, true);
      if (*p == ')') ++p;
    }
    if (Keyword(p, "email(")) {
      if (!email_) email_ = std::make_unique<HostSpecEmailPart>();
      p = CopyUntil(p + 6, ")", email_->recipient, HostSpecEmailPart::kTextSize, false);
      if (*p == ')') ++p;
    }
    if (Keyword(p, "point(")) {
      // Only the opening is consumed. In "point(host(p:3))" the host test below reads the inside;
      // the ')' left over matches nothing and ends the parse.
      p += 6;
      if (*p == ')') ++p;
    }
    bool hostPart = plain && *p;
    if (Keyword(p, "host(")) {
      p += 5;
      hostPart = true;
    } else if (Keyword(p, "ip(")) {
      p += 3;
      hostPart = true;
    } else if (Keyword(p, "udp(")) {
      p += 4;
      flags_ |= 2;
      hostPart = true;
    }
    if (hostPart) {
      if (!node) {
        tail->next_ = std::make_unique<HostSpec>();
        tail = tail->next_.get();
        node = tail;
      }
      p = ReadHostPart(p, node);
      node = nullptr;
    }
    if (Keyword(p, "disk(")) p = CopyPath(p + 5, &diskPath_);
    if (Keyword(p, "dmeg(")) {
      definition_ = std::make_unique<HostSpecDefinitionPart>();
      p = CopyUntil(p + 5, ")", definition_->path, HostSpecDefinitionPart::kPathSize, false);
      if (*p == ')') ++p;
    }
    if (Keyword(p, "file(")) p = CopyPath(p + 5, &filePath_);
    // Without this check an unknown item would leave the cursor in place and the loop would never
    // end.
    if (p == start) break;  // an item nothing reads ends the text
  }
}

std::unique_ptr<HostSpec> HostSpec::Clone() const {
  auto head = std::make_unique<HostSpec>();
  HostSpec* to = head.get();
  for (const HostSpec* from = this; from; from = from->next_.get()) {
    to->filePath_ = from->filePath_;
    to->diskPath_ = from->diskPath_;
    std::memcpy(to->groupName_, from->groupName_, kNameSize);
    std::memcpy(to->hostName_, from->hostName_, kNameSize);
    to->port_ = from->port_;
    to->flags_ = from->flags_;
    to->presetLevel_ = from->presetLevel_;
    if (from->email_) to->email_ = std::make_unique<HostSpecEmailPart>(*from->email_);
    if (from->definition_) {
      // This part owns its handler through a unique_ptr, so it cannot be copied whole as the
      // e-mail part is.
      to->definition_ = std::make_unique<HostSpecDefinitionPart>();
      std::memcpy(to->definition_->path, from->definition_->path, HostSpecDefinitionPart::kPathSize);
    }
    if (from->next_) {
      to->next_ = std::make_unique<HostSpec>();
      to = to->next_.get();
    }
  }
  return head;
}

void HostSpec::MoveFrom(HostSpec* other) {
  std::memcpy(groupName_, other->groupName_, kNameSize);
  std::memcpy(hostName_, other->hostName_, kNameSize);
  port_ = other->port_;
  filePath_ = std::move(other->filePath_);
  diskPath_ = std::move(other->diskPath_);
  // A moved-from string holds an unspecified value, so other's paths are emptied explicitly.
  other->filePath_.clear();
  other->diskPath_.clear();
  email_ = std::move(other->email_);
  definition_ = std::move(other->definition_);
  next_ = std::move(other->next_);
  resolved_ = 0;
}

bool HostSpec::SamePeers(const HostSpec& other) const {
  const HostSpec* a = this;
  const HostSpec* b = &other;
  for (; a && b; a = a->next_.get(), b = b->next_.get()) {
    if (a->port_ != b->port_ || std::strncmp(a->hostName_, b->hostName_, kNameSize) != 0) return false;
  }
  return a == nullptr && b == nullptr;
}

bool HostSpec::Resolve(sockaddr_in* out) {
  // Held through the name lookup, so a second caller waits and then reuses the result.
  std::lock_guard<std::mutex> lock(resolving_);
  if (resolved_ == 0) {
    std::memset(&address_, 0, sizeof address_);
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<u16>(port_));
    // Failure is the default; only the two success paths below replace it.
    resolved_ = -1;
    if (inet_pton(AF_INET, hostName_, &address_.sin_addr) == 1) {
      resolved_ = 1;
    } else if (hostName_[0]) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (getaddrinfo(hostName_, nullptr, &hints, &found) == 0 && found) {
        address_.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        resolved_ = 1;
      }
      if (found) freeaddrinfo(found);
    }
  }
  // Written on failure too, so callers must check the result before using the address.
  if (out) *out = address_;
  return resolved_ == 1;
}

}  // namespace lw::transport
