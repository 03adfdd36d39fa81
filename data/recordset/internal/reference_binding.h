// The recordset's way to a table's reference-data cache: the host variable named after the table holds
// the table's global id and, in its state word, what earlier loads found (reference_data_loader.h).
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::transport {
class QornLibHost;
}

namespace lw::data::internal {

// 1 when the table's cache file is (now) in place in folder (empty: the current folder), else 0. The
// "DATR" request goes over the host; an answer the host reports as an error changes no state bit.
i32 PrepareReferenceData(transport::QornLibHost* host, const char* table, i32 environment,
                         const std::string& folder);

}  // namespace lw::data::internal
