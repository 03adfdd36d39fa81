#include "exchange/describe/process_description.h"

#include <sys/resource.h>
#include <unistd.h>


#include "exchange/perf/performance_counter.h"
#include "exchange/stack/flow_point_history.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

namespace {

void AddI64(records::QornLibClient& r, u32 id, i64 value) {
  const u64 v = static_cast<u64>(value);
  r.AddInt64(id, static_cast<u32>(v), static_cast<u32>(v >> 32));
}

}  // namespace

void StartDescribeReply(records::QornLibClient& reply, i32 code, const char* namePrefix) {
  reply.StartRecord("DATS");
  reply.AddLong(100, static_cast<u32>(code));
  reply.AddLong(110, plat::CurrentProcessId());
  if (namePrefix != nullptr) reply.AddCString(111, namePrefix);
  reply.AddLong(112, plat::CurrentThreadId());
}

void DescribeWorkingSet(records::QornLibClient& reply, records::QornLibClient& request) {
  // Linux keeps no minimum working set; the maximum is the resident-size limit (not enforced by the
  // kernel, but what the process was given).
  rlimit limit{};
  i64 maximum = -1;
  if (::getrlimit(RLIMIT_RSS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) maximum = static_cast<i64>(limit.rlim_cur);
  AddI64(reply, 2100, 0);
  AddI64(reply, 2101, maximum);
  // A requester's change is never applied: the request is answered with the sizes and nothing changes.
  (void)request;
}

void DescribeCounters(records::QornLibClient& reply) {
  // Counters of a module of another build have another layout: only a list of this build is read.
  if (!HaveCounterList()) return;
  WriteAllCounterRecords(&reply, kCounterReplyLimit);
}

i32 DescribeProcessCode(i32 code, records::QornLibClient& request, records::QornLibClient& reply,
                        const char* namePrefix) {
  switch (code) {
    case kDescribeFlowHistory:
      StartDescribeReply(reply, code, namePrefix);
      FlowPointHistory(reply, request);
      return 1;
    case kDescribeThreads: {
      i32 flags = 0;
      request.GetLong(601, &flags, 0);
      StartDescribeReply(reply, code, namePrefix);
      DumpThreads(reply, flags, request);
      return 1;
    }
    case kDescribeWorkingSet:
      StartDescribeReply(reply, code, namePrefix);
      DescribeWorkingSet(reply, request);
      return 1;
    case kDescribeModules:
      StartDescribeReply(reply, code, namePrefix);
      return DescribeModules(reply);
    case kDescribeCounters:
      StartDescribeReply(reply, code, namePrefix);
      DescribeCounters(reply);
      return 1;
    default:
      return 0;
  }
}

}  // namespace lw::exchange
