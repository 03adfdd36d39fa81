// Fragment resolution through the cache, and the range check against the host's table definition.
#include "data/definitions/host_table_defs.h"
#include "data/steps/fragment_cache.h"
#include "data/steps/query_step.h"
#include "records/client/qorn_lib_error_block.h"
#include "transport/client_transact.h"

namespace lw::data {

i32 QornLibQueryStep::ResolveFragment() {
  const bool cached = globalId_[2] != 0 && kind_ == kKindFragment && !left_.empty();
  FragmentCache& cache = FragmentCache::Instance();
  u32 bucket = 0;
  if (cached) {
    bucket = FragmentCache::Bucket(globalId_, left_);
    i32 result;
    if (cache.Lookup(bucket, globalId_, operator_, left_, &result)) {
      fragmentResult_ = result;
      return 1;
    }
  }
  records::QornLibClient request;
  BuildFragmentRequest(&request);
  fragmentResult_ = kNoAnswer;
  records::QornLibErrorBlock status;
  if (transport::Transact(&request, &status, nullptr) == 0) return 0;
  // A road that could not deliver answers "QERR" (or nothing): that is a failed send, and it must not
  // be remembered for the rest of the process.
  if (request.GetRxLength() < 8 || request.ReplyHasTag("QERR")) return 0;
  fragmentResult_ = request.ReplyHasTag("QDNE") ? kDone : kOtherAnswer;
  if (cached) cache.Insert(bucket, globalId_, operator_, left_, fragmentResult_);
  return 1;
}

i32 QornLibQueryStep::IsOutOfRange() const {
  if (left_.empty() || right_.empty() || operator_ != kEqual || !recordset_) return 0;
  const char* table = recordset_->GetTableName();
  transport::QornLibHost* host = recordset_->GetHost();
  if (!table || !*table || !host) return 0;
  const QornLibTableDef* definition = FindTableDef(host, table);
  if (!definition) return 0;
  const records::QornLibColumnDef* column = definition->FindColumn(left_.c_str());
  if (!column || column->GetKind() != 1 || !column->HasLimits()) return 0;
  const i32 value = RightAsNumber();
  return (value < column->GetMinimum() || value > column->GetMaximum()) ? 1 : 0;
}

}  // namespace lw::data
