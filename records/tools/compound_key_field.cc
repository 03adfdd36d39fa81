// The compound-key field writer of the client.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "records/tools/compound_key.h"
#include "records/client/qorn_lib_client.h"

namespace lw::records {

namespace {

constexpr i32 kShortKeyBuffer = 952;
constexpr i32 kFixedTextMax = 25;  // texts this long or shorter go as a fixed-size letter field

}  // namespace

void AddCompoundKey(QornLibClient& client, u32 id, const CompoundKey* key, i32 max) {
  if (!key || client.GetWriteFault()) return;
  const i32 count = key->GetCount();
  if (count < CompoundKey::kInlineParts) {
    char text[kShortKeyBuffer];
    const i32 size = (max >= 9 && max < kShortKeyBuffer) ? max : kShortKeyBuffer;
    key->Format(text, size, 0);
    const i32 n = static_cast<i32>(strnlen(text, static_cast<size_t>(size)));
    // An empty key, or one of whose parts none fitted: the lone marker would read back as a one-byte
    // number field, so nothing is written.
    if (n <= 1) return;
    if (id <= 255 && n <= kFixedTextMax) {
      client.AddField(static_cast<i32>(id), static_cast<u8>('A' + n), text, n);
    } else {
      client.AddString(id, reinterpret_cast<const u8*>(text), n);
    }
    return;
  }
  const i64 bufferSize = (static_cast<i64>(count) + 1) * CompoundKey::kPartTextMax;
  std::vector<char> text(static_cast<size_t>(bufferSize));
  const i32 size = static_cast<i32>(max > 0 && max <= bufferSize ? max : bufferSize);
  key->Format(text.data(), size, 0);
  client.AddString(id, reinterpret_cast<const u8*>(text.data()),
                   static_cast<i32>(strnlen(text.data(), static_cast<size_t>(size))));
}

}  // namespace lw::records
