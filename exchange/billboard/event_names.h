// Event names that other processes publish (a doorbell in field 110 of a "BBED" record, a billboard
// event at area offset 48). They arrive through shared memory, which any member can write, and on this
// platform a name becomes an object name: only the exact forms the exchange itself makes are used, and
// only to open an existing event and set it.
#pragma once

#include <string_view>

namespace lw::exchange {

// "Global\Zun.Doorbell.<n>.<n>" or "Local\Zun.Doorbell.<n>.<n>.<n>" (n: 1 to 10 decimal digits).
bool IsDoorbellEventName(std::string_view name);
// "Global\Zun.B<n>p<n>" or "Local\Zun.B<n>p<n>e<n>".
bool IsBillboardEventName(std::string_view name);

// Opens the existing doorbell event `name` and sets it: true when set. A name of another form, or one
// that names no event, is skipped (false) and nothing is created.
bool RingDoorbell(std::string_view name);

}  // namespace lw::exchange
