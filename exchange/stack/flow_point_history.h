// The flow points this process reported so far, as "HIST" records for a debug request.
#pragma once

#include <string>

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

// Appends one "HIST" record per flow point to `out`; `request` carries the options (field 601).
//   option 0x1   nothing is written
//   option 0x40  each record carries "DocUrl", the flow point's documentation page on FlowDocHost
//                (left out while that setting is empty)
// Fields: 110 "FlowPoint" (text for 0 and from 2^31 on), 120 "DocUrl", 111 "GLE", 116 "WinSock",
// 112 "Count", 115 "ThreadId", 115 "ErrorText", 117 "ExceptionText". Only the first record of each flow
// point is reported.
void FlowPointHistory(records::QornLibClient& out, const records::QornLibClient& request);

// The setting FlowDocHost: the host (with an optional port) of the server that documents flow points.
// Empty by default. Characters other than letters, digits, '.', '-', ':' and '_' are refused (the
// setting keeps its value, false returned), so the address stays one host.
bool SetFlowDocHost(const std::string& host);
std::string FlowDocHost();

}  // namespace lw::exchange
