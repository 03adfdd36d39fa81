// Requests written as plain text, one line at a time (at most 4095 characters a line; the rest of a
// longer line is dropped; trailing CR and LF removed):
//   -----            ends one request (passed over before any content)
//   ; ...  / blank   a comment (after leading blanks and tabs)
//   +TAGx...         opens a sub-record with the first 4 characters after '+' as its tag (at least 4
//                    are needed); an open sub-record is first embedded into the request
//   123=text, 123text  text field 123, into the open sub-record or else the request
//   name/vdatetime/version/type [=] text   (request only, any case) text field 110/111/112/113
// Anything else is ignored. Thread safety: none of its own; the caller owns the request and the stream.
#pragma once

#include <cstdio>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

constexpr size_t kRequestTextLineMax = 4095;

// Reads one request into `request` (whose record the caller has started) up to a "-----" line that
// follows content, or the end of the stream. Returns 1 when the request then holds more than 8 bytes.
i32 LoadRequestText(records::QornLibClient* request, FILE* stream);

}  // namespace lw::exchange
