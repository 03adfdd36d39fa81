#include "exchange/debug/describe_process.h"

#include "exchange/stack/flow_point_history.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

bool DescribeProcess(i32 code, const records::QornLibClient& request, records::QornLibClient* reply) {
  if (reply == nullptr) return false;
  switch (code) {
    case kDescribeFlowHistory:
      FlowPointHistory(*reply, request);
      return true;
    // The thread dump (140200), working-set sizes (140201), module list (140202) and performance
    // counters (140203) are answered here as well, each by its describing function, once those exist.
    default:
      return false;
  }
}

}  // namespace lw::exchange
