#include "foundation/values/unique_id.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/values/base32.h"
#include "foundation/system/machine_address.h"
#include "foundation/values/rdatetime_clock.h"
#include "foundation/values/rdatetime_types.h"
#include "foundation/system/rsplatform.h"
#include "platform/thread_id.h"

namespace lw::foundation {

namespace {

std::atomic<u32> g_sequence{0};
// The node id is written once; two threads that fill it at the same moment write the same machine
// address (or two random fall-backs, one of which remains), so the bytes are published behind a flag.
u8 g_node[6];
std::atomic<int> g_node_state{0};  // 0 unset, 1 being filled, 2 set

void StoreLe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

void ComputeNode(const SystemTime& now, u8 node[6]) {
  const char* mac = GetMacAddress();
  unsigned v[6];
  if (mac && std::sscanf(mac, "%x-%x-%x-%x-%x-%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
    for (int i = 0; i < 6; ++i) node[i] = static_cast<u8>(v[i]);
    return;
  }
  // No hardware address: a marker byte, a time byte and random bytes from the kernel's generator (the
  // process-wide rand() stays untouched for its other users).
  node[0] = 2;
  node[1] = static_cast<u8>(now.day + now.hour + now.minute + now.second);
  u32 r = RSPlatform::Random32();
  for (int i = 2; i < 6; ++i) node[i] = static_cast<u8>(r >> (8 * (i - 2)));
}

void GetNode(const SystemTime& now, u8 node[6]) {
  if (g_node_state.load(std::memory_order_acquire) != 2) {
    u8 fresh[6];
    ComputeNode(now, fresh);
    int expected = 0;
    if (g_node_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      std::memcpy(g_node, fresh, 6);
      g_node_state.store(2, std::memory_order_release);
    } else {
      while (g_node_state.load(std::memory_order_acquire) != 2) {
      }
    }
  }
  std::memcpy(node, g_node, 6);
}

u32 NextSequence() {
  if (g_sequence.load(std::memory_order_relaxed) == 0) {
    // Seeded from the thread id, spread into the upper bits so processes rarely start close together.
    u32 c = plat::CurrentThreadId();
    for (int doublings = 0; c < 0x40000000u && doublings < 22; ++doublings) c <<= 1;
    u32 zero = 0;
    g_sequence.compare_exchange_strong(zero, c, std::memory_order_relaxed);
  }
  return g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

char CodeLetter(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if ((c >= 'A' && c <= 'Z') || (c && std::strchr("379845", c))) return c;
  return 0;
}

}  // namespace

u32 UniqueIdTimeWord(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second) {
  return year << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 | second;
}

void MakeUniqueId(u8 id[kUniqueIdSize]) {
  u32 seq = NextSequence();
  SystemTime now = EpochMsToSystemTime(RDateTimeNowMs(), 0);
  u32 t = UniqueIdTimeWord(now.year, now.month, now.day, now.hour, now.minute, now.second);
  id[0] = 'Q';
  id[1] = static_cast<u8>((now.year >> 6) & 255);
  id[2] = static_cast<u8>(t >> 24);
  id[3] = static_cast<u8>((t >> 16) & 255);
  GetNode(now, id + 4);
  id[10] = static_cast<u8>((t >> 8) & 255);
  id[11] = static_cast<u8>(t & 255);
  StoreLe32(id + 12, plat::CurrentProcessId());
  StoreLe32(id + 16, seq);
}

void MakeUniqueIdText(char out[33]) {
  u8 id[kUniqueIdSize];
  MakeUniqueId(id);
  EncodeBase32(id, kUniqueIdSize, out);
}

RString MakeUniqueIdString() {
  char text[33];
  MakeUniqueIdText(text);
  return RString(text, 32);
}

RString MakeRandomCode() {
  u8 id[kUniqueIdSize];
  MakeUniqueId(id);
  for (int p = 0; p <= 16; ++p) {
    u32 w = static_cast<u32>(id[p]) | static_cast<u32>(id[p + 1]) << 8 | static_cast<u32>(id[p + 2]) << 16 |
            static_cast<u32>(id[p + 3]) << 24;
    StoreLe32(id + p, w ^ RSPlatform::Random32());
  }
  char text[33];
  EncodeBase32(id, kUniqueIdSize, text);
  return RString(text, 32);
}

RString MakeFixCode(const char* a, const char* b) {
  char code[33];
  std::memset(code, 'A', 32);
  code[32] = '\0';
  std::memcpy(code, "FIX", 3);
  size_t alen = a ? std::strlen(a) : 0;
  if (alen > 0 && alen < 16) {
    for (size_t i = 0; i < alen; ++i) {
      char c = CodeLetter(a[i]);
      if (c) code[3 + i] = c;
    }
  }
  if (b) {
    size_t blen = std::strlen(b);
    while (blen > 25) {
      b += 8;
      blen -= 8;
    }
    while (blen > 16) {
      ++b;
      --blen;
    }
    char tail[34];
    size_t n = 0;
    for (size_t i = 0; i < blen; ++i) {
      char c = CodeLetter(b[i]);
      if (c) {
        tail[n++] = c;
      } else {
        u8 u = static_cast<u8>(b[i]);
        tail[n++] = static_cast<char>('A' + (u & 15));
        tail[n++] = static_cast<char>('A' + (u >> 4));
      }
    }
    // Sixteen characters that each need two letters make 32: keep the last 29 so "FIX" stays.
    size_t keep = n > 29 ? 29 : n;
    std::memcpy(code + 32 - keep, tail + n - keep, keep);
  }
  return RString(code, 32);
}

namespace testing {
void ForgetUniqueIdNode() { g_node_state.store(0, std::memory_order_release); }
}  // namespace testing

}  // namespace lw::foundation
