#include "launcher/discovery/datagram_handler.h"

#include <algorithm>
#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "launcher/discovery/discovery_wire.h"
#include "records/client/qorn_lib_client.h"

namespace lw::launcher {

namespace {

constexpr size_t kSearchIdChars = 98;
constexpr size_t kProgramIdChars = 87;
constexpr size_t kProgramKeyChars = 199;

// Every record from the LAN passes here before anything reads it.
bool IsValidDatagram(const u8* data, i32 length) {
  records::QornLibClient check;
  check.AttachTxBuffer(const_cast<u8*>(data), length, 0);
  return check.GetTxLength() == length && check.IsValidRecord() != 0;
}

u32 TagOf(const char* tag) { return records::internal::TagValue(tag); }

}  // namespace

void DatagramHandler::RememberSearchId(const std::string& id) {
  g_arrSearchIds.push_back(id);
  while (g_arrSearchIds.size() > kSearchIdsMax) g_arrSearchIds.pop_front();
}

bool DatagramHandler::KnowsSearchId(const std::string& id) const {
  return std::find(g_arrSearchIds.begin(), g_arrSearchIds.end(), id) != g_arrSearchIds.end();
}

DatagramAnswer DatagramHandler::Act(const u8* data, i32 length, u32 sender, bool via_unicast, bool joined) {
  if (data == nullptr || length < 8) return DatagramAnswer::kNone;
  const u32 tag = foundation::LoadU32(data);
  if (tag == TagOf("SRCH")) return ActOnSearch(data, length, via_unicast, joined);
  const bool kept = tag == TagOf("HOST") || tag == TagOf("DBID") || tag == TagOf("KNSY");
  const bool program = tag == TagOf("PROG");
  if (!kept && !program) return DatagramAnswer::kNone;
  if (!IsValidDatagram(data, length)) return DatagramAnswer::kNone;
  std::vector<u8> copy = CopyWithSender(data, length, sender, program);
  if (copy.empty()) return DatagramAnswer::kNone;
  if (program) {
    bool present = false;
    std::string key = DottedAddress(sender) + "." + FieldTextOf(data, length, kFieldInstanceId, kProgramIdChars, &present);
    if (key.size() > kProgramKeyChars) key.resize(kProgramKeyChars);
    stores_.AddProgram(key, std::move(copy));
  } else {
    KeptKind kind = tag == TagOf("HOST") ? KeptKind::kHost : tag == TagOf("DBID") ? KeptKind::kDbid : KeptKind::kKnSystem;
    stores_.AddKept(kind, std::move(copy));
  }
  return DatagramAnswer::kNone;
}

DatagramAnswer DatagramHandler::ActOnSearch(const u8* data, i32 length, bool via_unicast, bool joined) {
  if (!own_search_.empty() && own_search_.size() == static_cast<size_t>(length) &&
      std::memcmp(own_search_.data(), data, own_search_.size()) == 0) {
    own_search_.clear();
    return DatagramAnswer::kNone;
  }
  if (!IsValidDatagram(data, length)) return DatagramAnswer::kNone;
  bool present = false;
  std::string id = FieldTextOf(data, length, kFieldInstanceId, kSearchIdChars, &present);
  if (present && KnowsSearchId(id)) return DatagramAnswer::kNone;
  RememberSearchId(id);
  return !joined || via_unicast ? DatagramAnswer::kGroupAndBroadcast : DatagramAnswer::kGroup;
}

std::vector<u8> CopyWithSender(const u8* data, i32 length, u32 sender, bool received_time) {
  records::QornLibClient copy;
  copy.StartRecordU32(foundation::LoadU32(data));
  const u8* end = data + length;
  for (const u8* p = data + 8; p != nullptr && p < end;) {
    const u8* at = p;
    u32 id = 0;
    const u8* value = nullptr;
    i32 len = 0;
    u8 type = 0;
    records::QornLibClient::NextField(&p, end, &id, &value, &len, &type);
    if (p == nullptr || p <= at) break;
    // The receiver's fields: a sender cannot name another address or time for itself.
    if (id == kFieldFromIp || id == kFieldReceived) continue;
    copy.AppendRaw(at, static_cast<i32>(p - at));
  }
  copy.AddLong(kFieldFromIp, sender);
  if (received_time) copy.AddDateTimeNow(kFieldReceived);
  if (copy.GetWriteFault() != 0) return {};
  const u8* bytes = copy.GetTxBuffer();
  return std::vector<u8>(bytes, bytes + copy.GetTxLength());
}

std::string FieldTextOf(const u8* data, i32 length, u32 id, size_t max, bool* present) {
  *present = false;
  const u8* end = data + length;
  for (const u8* p = data + 8; p != nullptr && p < end;) {
    const u8* at = p;
    u32 field = 0;
    const u8* value = nullptr;
    i32 len = 0;
    u8 type = 0;
    records::QornLibClient::NextField(&p, end, &field, &value, &len, &type);
    if (p == nullptr || p <= at) break;
    if (field != id) continue;
    *present = true;
    if (value == nullptr || len <= 0) return {};
    size_t n = std::min(static_cast<size_t>(len), max);
    const void* zero = std::memchr(value, 0, n);
    if (zero != nullptr) n = static_cast<size_t>(static_cast<const u8*>(zero) - value);
    return std::string(reinterpret_cast<const char*>(value), n);
  }
  return {};
}

}  // namespace lw::launcher
