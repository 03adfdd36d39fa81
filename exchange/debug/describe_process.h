// Debug requests that are answered from descriptions of this process: one function a code, each
// appending its records to the reply the debug service has started.
#pragma once

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

enum DescribeCode : i32 {
  kDescribeFlowHistory = 25001,  // the flow points reported so far ("HIST")
};

// Appends the description that `code` asks for to `reply` (a started "DATS" record); `request` carries
// the code's options. False for a code that is not a process description (the reply is then unused).
bool DescribeProcess(i32 code, const records::QornLibClient& request, records::QornLibClient* reply);

}  // namespace lw::exchange
