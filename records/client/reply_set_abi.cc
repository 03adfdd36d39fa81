// Programs built against 2.0 of the client library call these two members out of line; they have been
// inline since, so that a column read row after row costs no call. Taking their addresses here makes the
// library keep one out-of-line copy of each, exported under the same names, so such programs still load
// and run with a later 2.x (README, "Versions").
#include "records/client/client_reply.h"
#include "records/client/qorn_lib_reply_set.h"

namespace lw::records {
namespace {

[[gnu::used, maybe_unused]] QornLibReplySet* (ClientReply::*const kGetReplySet)(i32) const = &ClientReply::GetReplySet;
[[gnu::used, maybe_unused]] void (QornLibReplySet::*const kGetColumnValue)(i32, foundation::FieldValue*) =
    &QornLibReplySet::GetColumnValue;

}  // namespace
}  // namespace lw::records
