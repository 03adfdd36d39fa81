/*
 * Accepts an event name only as a fixed prefix followed by decimal numbers in a fixed pattern.
 * Form checks the prefix and leaves the tail to NumbersThen, and RingDoorbell applies the doorbell
 * test before the name reaches NamedEvent.
 */
#include "exchange/billboard/event_names.h"

#include "platform/named_event.h"

namespace lw::exchange {
namespace {

// Consumes "<digits><sep>" pieces: `seps` lists the separator after each number ('\0' for the end).
bool NumbersThen(std::string_view rest, std::string_view seps) {
  for (char sep : seps) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 10) return false;
    rest.remove_prefix(digits);
    if (sep == '\0') return rest.empty();
    if (rest.empty() || rest.front() != sep) return false;
    rest.remove_prefix(1);
  }
  return false;
}

bool Form(std::string_view name, std::string_view prefix, std::string_view seps) {
  return name.substr(0, prefix.size()) == prefix && NumbersThen(name.substr(prefix.size()), seps);
}

}  // namespace

bool IsDoorbellEventName(std::string_view name) {
  // The lengths are explicit because each pattern ends in a '\0' that a plain literal would lose.
  // With it, "12.34" takes 12, the dot and 34, then must be at its end.
  return Form(name, "Global\\Zun.Doorbell.", std::string_view(".\0", 2)) ||
         Form(name, "Local\\Zun.Doorbell.", std::string_view("..\0", 3));
}

bool IsBillboardEventName(std::string_view name) {
  return Form(name, "Global\\Zun.B", std::string_view("p\0", 2)) ||
         Form(name, "Local\\Zun.B", std::string_view("pe\0", 3));
}

bool RingDoorbell(std::string_view name) {
  if (!IsDoorbellEventName(name)) return false;
  plat::NamedEvent event;
  if (!plat::NamedEvent::OpenExisting(name, &event).ok()) return false;
  event.Set();
  return true;
}

}  // namespace lw::exchange
