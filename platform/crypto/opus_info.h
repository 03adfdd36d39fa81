// The signer's "opus" attribute of a code signature: program name and links, carried as a signed
// attribute (OID 1.3.6.1.4.1.311.2.1.12) so that they are covered by the signature. Pure; thread-safe.
//
//   OpusInfo ::= SEQUENCE {
//     programName   [0] EXPLICIT SpcString OPTIONAL,
//     moreInfo      [1] EXPLICIT SpcLink OPTIONAL,
//     publisherInfo [2] EXPLICIT SpcLink OPTIONAL }
//   SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
//   SpcLink   ::= CHOICE { url [0] IMPLICIT IA5String, moniker [1] IMPLICIT SEQUENCE, file [2] EXPLICIT SpcString }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace plat {

inline constexpr const char* kOpusInfoOid = "1.3.6.1.4.1.311.2.1.12";

struct OpusInfo {
  std::u16string programName;
  std::u16string moreInfoLink;   // URL or file link; a moniker link leaves it empty
  std::u16string publisherLink;  // URL or file link; a moniker link leaves it empty
};

// DER of the attribute value: the program name as a BMPString, the link as a URL (IA5String).
// Empty texts are left out. The URL must be ASCII (non-ASCII bytes are rejected: false).
bool EncodeOpusInfo(std::string_view programNameUtf8, std::string_view moreInfoUrl, std::vector<u8>* der);

// Decodes the DER of the attribute value (the whole SEQUENCE). false on malformed input; `out` then
// holds whatever was read before the fault.
bool ReadOpusInfo(const u8* der, size_t length, OpusInfo* out);

// UTF-8 to UTF-16 (invalid sequences become U+FFFD).
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace plat
