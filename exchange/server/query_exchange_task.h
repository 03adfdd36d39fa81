// QueryExchangeTask: a request carried through the work done for it, apart from the serving loop's
// buffers: a descriptor that owns a copy of the request record (and shares the source's claim, which
// is therefore given back exactly once), and a second record buffer for the task's own use.
#pragma once

#include "exchange/request/request_desc.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

class QueryExchangeBillboard;

class QueryExchangeTask {
 public:
  // An empty task of `billboard`; with a source, the source's billboard and lock where this has none,
  // its ring position and lengths, forced environment, and a copy of its request record.
  QueryExchangeTask(QueryExchangeBillboard* billboard, const QueryExchangeRequestDesc* source);
  virtual ~QueryExchangeTask();
  QueryExchangeTask(const QueryExchangeTask&) = delete;
  QueryExchangeTask& operator=(const QueryExchangeTask&) = delete;

  QueryExchangeRequestDesc& desc() { return desc_; }
  records::QornLibClient& work() { return work_; }

 private:
  QueryExchangeRequestDesc desc_;
  records::QornLibClient work_;
};

}  // namespace lw::exchange
