/*
 * Forwards a request to DescribeProcessCode when the function is 0 and there is a reply; otherwise
 * it returns 0 with the reply untouched.
 */
#include "exchange/debug/describe_process.h"

#include "exchange/describe/process_description.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

i32 DescribeProcess(i32 function, i32 code, records::QornLibClient& request, records::QornLibClient* reply,
                    const char* namePrefix) {
  if (function != 0 || reply == nullptr) return 0;
  return DescribeProcessCode(code, request, *reply, namePrefix);
}

}  // namespace lw::exchange
