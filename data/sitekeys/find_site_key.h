// The key search of an environment: a usable active key in the environment's data folder, or, when there
// is none, a master key found there made into this computer's active key.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "data/sitekeys/qorn_lib_key.h"
#include "platform/types.h"

namespace lw::exchange {
class QueryExchangeBillboard;
}

namespace lw::data {

// Where an environment keeps its data: the environments code installs the lookup (the environment's
// record, field 131, read through the billboard). false when the environment or its folder is unknown.
using EnvironmentFolderLookup =
    std::function<bool(exchange::QueryExchangeBillboard* billboard, i32 envNumber, std::string* folder)>;
void SetEnvironmentFolderLookup(EnvironmentFolderLookup lookup);

// Null without a billboard, an environment number, an installed lookup or a folder it accepts.
std::unique_ptr<QornLibKey> FindSiteKey(exchange::QueryExchangeBillboard* billboard, i32 envNumber);

// The search itself in a folder: active keys, then masters made into active keys, then active keys
// again. The folder must be an absolute path without links or "." / ".." parts (it comes from a record
// another process wrote); any other is refused.
std::unique_ptr<QornLibKey> FindSiteKeyInFolder(const std::string& folder);

}  // namespace lw::data
