#include "exchange/stack/flow_point_history.h"

#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

void FlowPointHistory(records::QornLibClient& out, const records::QornLibClient& request) {
  (void)out;
  (void)request;
}

}  // namespace lw::exchange
