// A table definition's reference data, bound to a host: the host's variable named after the table holds
// the table's global id (eight little-endian words) and, in its state word, what the last load learnt
// (see reference_data_loader.h). The "DATR" request goes out through Transact, bound to the host, so it
// takes the host's road (TCP when the host names a server).
//
// The cache folder is the current folder unless one is given; the file names do not depend on it.
// Like the host's variables themselves, a table is loaded by one thread at a time; processes that load
// the same table at once each put a whole file in place (reference_cache_store.h).
#pragma once

#include <cstdio>
#include <string>

#include "platform/types.h"

namespace lw::transport {
class QornLibHost;
}

namespace lw::data {

class QornLibTableDef;

// 1 when the table's cache file is in place afterwards, else 0. Sets the definition's name and, when
// the host has a variable of that name, its global id. Nothing happens for an empty name or no host.
i32 LoadReferenceData(QornLibTableDef* def, transport::QornLibHost* host, const char* name,
                      const std::string& folder = std::string());

// Stores id as the definition's global id; 1 when the cache file for it can be opened for reading.
// 0 also for no host or no id (the host is not used otherwise).
i32 HasReferenceData(QornLibTableDef* def, transport::QornLibHost* host, const i32 id[8],
                     const std::string& folder = std::string());

// The definition's cache file opened for binary reading, or null. When word 2 of the definition's
// global id is 0, the id is first looked up in the host's variables under the definition's name (null
// for an empty name, no host or no such variable). The caller closes the stream.
FILE* OpenReferenceData(QornLibTableDef* def, transport::QornLibHost* host,
                        const std::string& folder = std::string());

}  // namespace lw::data
