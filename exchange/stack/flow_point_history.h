// The flow points this process reported so far, as "HIST" records for a debug request.
#pragma once

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

// Appends one "HIST" record per flow point to `out`; `request` carries the options (field 601).
void FlowPointHistory(records::QornLibClient& out, const records::QornLibClient& request);

}  // namespace lw::exchange
