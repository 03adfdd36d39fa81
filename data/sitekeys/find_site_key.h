// The key search of an environment: a usable active key in the environment's data folder, or, when there
// is none, a master key found there made into this computer's active key.
#pragma once

#include <memory>
#include <string>

#include "data/sitekeys/qorn_lib_key.h"
#include "platform/types.h"

namespace lw::exchange {
class QueryExchangeEnvironment;
}

namespace lw::data {

// The environment's newest entry is loaded through its billboard, and its data folder searched. Null
// without a billboard, an environment number, a data folder in the entry, or a folder the search accepts.
std::unique_ptr<QornLibKey> FindSiteKey(exchange::QueryExchangeEnvironment* environment);

// The search itself in a folder: active keys, then masters made into active keys, then active keys
// again. The folder must be an absolute path without links or "." / ".." parts (it comes from a record
// another process wrote); any other is refused.
std::unique_ptr<QornLibKey> FindSiteKeyInFolder(const std::string& folder);

}  // namespace lw::data
