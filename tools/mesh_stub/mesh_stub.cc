// A stand-in for the mesh library, for tests of the routing. The request's first field (an 'E' field 1
// directly behind the record header) picks the answer:
//   0  17: not handled (with a block of its own in place of the reply, which the caller must release)
//   1  1 with a null reply pointer
//   2  1 with the envelope it was given as the reply, in the caller's buffer
//   3  2 with the "RULE" record it was given as the reply, in a block of its own
//   4  1 claiming 100000 bytes in the caller's 8192-byte buffer
//   5  1 with a negative size
//   6  0: handled, no reply
// Blocks of its own come from malloc and go back through Skarrow_FreeReply, which counts them.
//
// Events: Skarrow_SendToTUEV2 keeps the last event record and its arguments and counts the calls;
// Skarrow_EventCount and Skarrow_LastEvent hand them to the test.
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int g_freed = 0;

uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint8_t* OwnCopy(const uint8_t* data, int n) {
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n > 0 ? n : 1)));
  if (block && n > 0) std::memcpy(block, data, static_cast<size_t>(n));
  return block;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Skarrow_ExecuteCall(
    const uint8_t* request, int requestLength, uint8_t** reply, int* replySize, const uint8_t* rule,
    const uint8_t* envelope, int envelopeLength, void*, void*) {
  int mode = 0;
  if (request && requestLength >= 14 && request[8] == 'E' && request[9] == 1) {
    mode = static_cast<int>(Le32(request + 10));
  }
  switch (mode) {
    case 1:
      *reply = nullptr;
      return 1;
    case 2:
      if (envelopeLength > *replySize) return 17;
      std::memcpy(*reply, envelope, static_cast<size_t>(envelopeLength));
      *replySize = envelopeLength;
      return 1;
    case 3: {
      const int n = static_cast<int>(Le32(rule + 4));
      *reply = OwnCopy(rule, n);
      *replySize = n;
      return 2;
    }
    case 4:
      std::memset(*reply, 'x', static_cast<size_t>(*replySize));
      *replySize = 100000;
      return 1;
    case 5:
      *replySize = -5;
      return 1;
    case 6:
      return 0;
    default:
      *reply = OwnCopy(request, requestLength);
      return 17;
  }
}

extern "C" __attribute__((visibility("default"))) void Skarrow_FreeReply(uint8_t* block) {
  ++g_freed;
  std::free(block);
}

extern "C" __attribute__((visibility("default"))) int Skarrow_FreedCount() { return g_freed; }

namespace {

int g_events = 0;
int g_eventArgs[6] = {};  // the six integer arguments in order
uint8_t g_eventId[16] = {};
uint8_t g_eventRecord[65536] = {};
int g_eventLength = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) int Skarrow_SendToTUEV2(int a0, const void* record, int length,
                                                                          int a3, int a4, const void* id, int a6,
                                                                          int a7) {
  ++g_events;
  const int args[6] = {a0, length, a3, a4, a6, a7};
  std::memcpy(g_eventArgs, args, sizeof args);
  if (id) std::memcpy(g_eventId, id, sizeof g_eventId);
  g_eventLength = 0;
  if (record && length > 0 && static_cast<size_t>(length) <= sizeof g_eventRecord) {
    std::memcpy(g_eventRecord, record, static_cast<size_t>(length));
    g_eventLength = length;
  }
  return 7;
}

extern "C" __attribute__((visibility("default"))) int Skarrow_EventCount() { return g_events; }

// Copies the last event's arguments (6 ints), installation id (16 bytes) and record (up to cap bytes);
// returns the record's length.
extern "C" __attribute__((visibility("default"))) int Skarrow_LastEvent(int* args, uint8_t* id, uint8_t* record,
                                                                        int cap) {
  std::memcpy(args, g_eventArgs, sizeof g_eventArgs);
  std::memcpy(id, g_eventId, sizeof g_eventId);
  const int n = g_eventLength < cap ? g_eventLength : cap;
  if (n > 0) std::memcpy(record, g_eventRecord, static_cast<size_t>(n));
  return g_eventLength;
}
