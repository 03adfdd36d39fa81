// Debug requests that are answered from descriptions of this process: the flow-point history (25001),
// the threads (140200), the working-set limits (140201), the modules (140202) and the performance
// counters (140203). The descriptions themselves live with the process description code; this is the
// debug object's one way to them.
#pragma once

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

// Builds the reply to `code` into `reply` (which it starts: "DATS" {100 code, 110 pid, 111 name prefix
// when not null, 112 thread}). 1 when it built one; 0 for a function other than 0, a code that is not a
// process description, or a description that could not be had (the reply is then not to be posted).
i32 DescribeProcess(i32 function, i32 code, records::QornLibClient& request, records::QornLibClient* reply,
                    const char* namePrefix);

}  // namespace lw::exchange
