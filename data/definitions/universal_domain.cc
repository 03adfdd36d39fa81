/*
 * Maps domain numbers to fixed names and compares domains by number or name. The table position is
 * the number less one, so NameOf and FormatName share one range check and differ only in what they
 * give outside it. A domain's own name is stored separately: SetName neither consults the table
 * nor touches the number.
 */
#include "data/definitions/universal_domain.h"

#include <cinttypes>
#include <cstdio>

#include "records/client/qorn_lib_column_def.h"

namespace lw::data {

namespace {

// Spelled as the data server stores them, misspellings included.
constexpr const char* kNames[] = {
    "City/Town name",
    "Address Line",
    "Absolute Time",
    "Quantity",
    "Descriptive Text",
    "Internal Identity number",
    "Monetary Total",
    "Address House Number",
    "Address Street Name",
    "Latitude",
    "Longitude",
    "First-name",
    "Surname",
    "Person Name",
    "Company Name",
    "Nickname",
    "Date of Birth",
    "Song Title",
    "Book Title",
    "Country Name",
    "Musical Instrument Name",
    "Barcode",
    "Vehile Registration Number",
    "Email Address",
    "Telephone number",
    "Street Types",
    "City, Suburb, Region",
    "Color Names",
    "Prime Numbers",
    "Barcode Symbologies",
    "Packaging Types (consumer)",
    "USA ZIP code",
    "USA State Abbreviation",
};
constexpr i32 kCount = static_cast<i32>(sizeof kNames / sizeof kNames[0]);
// Catches an added or lost entry but not a reordering, which would silently shift names to other
// numbers.
static_assert(kCount == 33);

}  // namespace

QornLibUniversalDomain::~QornLibUniversalDomain() = default;

const char* QornLibUniversalDomain::NameOf(i32 number) {
  return (number >= 1 && number <= kCount) ? kNames[number - 1] : "";
}

void QornLibUniversalDomain::FormatName(i32 number, char buffer[kFormatSize]) {
  if (number >= 1 && number <= kCount) {
    // The longest names have 26 characters, which with the terminator exactly fill the 27 bytes; a
    // longer one would be cut.
    snprintf(buffer, kFormatSize, "%s", kNames[number - 1]);
  } else {
    snprintf(buffer, kFormatSize, "UDomain:%" PRId32, number);
  }
}

i32 QornLibUniversalDomain::IsSearchable(i32 number) { return records::UniversalDomainIsSearchable(number); }

i32 QornLibUniversalDomain::Equals(const QornLibUniversalDomain* other) const {
  if (!other) return 0;
  // Number 0 never matches by number, so two domains without number and name are unequal.
  // Differing numbers don't settle it: 3 and 5 still match if both are named "Barcode".
  if (number_ != 0 && number_ == other->number_) return 1;
  if (name_ && other->name_) return records::EqualsIgnoringCase(name_->c_str(), other->name_->c_str());
  return 0;
}

void QornLibUniversalDomain::SetName(const char* text) {
  if (text) {
    name_.emplace(text);
  } else {
    name_.reset();
  }
}

QornLibUniversalDomainValue::~QornLibUniversalDomainValue() = default;

}  // namespace lw::data
