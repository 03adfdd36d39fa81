// Storing a table's reference data: the data server's answer is kept, byte for byte, as the table's cache
// file. Only a usable answer is stored: a well-formed record holding the rows (field 13) and at least 34
// bytes long. An error record, or the transport's own "QERR", is never stored as data (every process
// would otherwise find no rows in it for good).
//
// The file appears whole or not at all: the answer is written to a fresh temporary in the same folder
// (a name outside the version pattern), flushed to disk and renamed over the final name; only then are
// the table's older versions removed. Processes that load the same table at the same time each rename a
// complete file, so a reader always opens an intact one.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::data {

enum class ReferenceAnswer {
  kUsable,          // stored as the cache file
  kUnusable,        // a real answer that holds no rows (too short, not well formed, no field 13)
  kTransportError,  // "QERR" / "QOER": the table may be asked for again
};

inline constexpr i32 kMinReferenceAnswer = 34;

ReferenceAnswer ClassifyReferenceAnswer(const u8* bytes, i32 length);

// Writes the answer as the table's cache file in folder (empty: the current folder) and sweeps the
// older versions. True when the new file is in place.
bool WriteReferenceCacheFile(const std::string& folder, const i32 id[8], const u8* bytes, i32 length);

// Removes the table's cache files other than the current version; at most 300 000 folder entries are
// looked at. Returns how many files were removed.
i32 SweepOlderReferenceVersions(const std::string& folder, const i32 id[8]);

}  // namespace lw::data
