// Loading a table's reference data once per table: the state word (kept with the table's name by the
// caller, see below) remembers the outcome, so the server is asked at most once.
//   bit 1 (kReferencePresent)  the cache file is in place
//   bit 0 (kReferenceUnusable) the server's answer held no rows; the table is not asked for again
// Neither bit is ever cleared. A request that could not be sent, and a transport error answer, change no
// bit: the table is asked for again next time.
//
// "DATR" request: 1 '8' the global id, 14 'E' 40000.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::data {

inline constexpr u32 kReferenceUnusable = 1u;
inline constexpr u32 kReferencePresent = 2u;

// Starts a "DATR" record for the table in request.
void BuildReferenceRequest(records::QornLibClient* request, const i32 id[8]);

// Sends the request and gives the answer's bytes; false when the request could not be sent.
using ReferenceSender = std::function<bool(records::QornLibClient* request, std::vector<u8>* answer)>;

// 1 when the table's cache file is (now) in place, else 0; *state is updated as above.
i32 LoadReferenceData(u32* state, const i32 id[8], const std::string& folder, const ReferenceSender& send);

}  // namespace lw::data
