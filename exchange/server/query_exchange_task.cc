/*
 * Builds a task's descriptor from a source request and clears the work record on destruction.
 */
#include "exchange/server/query_exchange_task.h"

namespace lw::exchange {

QueryExchangeTask::QueryExchangeTask(QueryExchangeBillboard* billboard, const QueryExchangeRequestDesc* source)
    : desc_(billboard) {
  if (source == nullptr) return;
  desc_.CopyFrom(*source);
  // Set after CopyFrom, so the source's values stand in these four fields whatever it left there.
  desc_.lock_state = source->lock_state;
  desc_.header = source->header;
  desc_.address_copy = source->address_copy;
  desc_.has_address_copy = source->has_address_copy;
}

QueryExchangeTask::~QueryExchangeTask() { work_.Clear(); }

}  // namespace lw::exchange
