// Routing of requests through the optional mesh library ("Skarrow.dll"), a separate component of the
// same system that may answer a request instead of the normal transports.
//
// The library is looked for only in the launcher's own folder, by absolute path, once per process; a
// file that others could have changed (group- or world-writable, or owned by another user than root
// or us) is refused, and a failed load is remembered, so every later routing returns at once.
//
// Library interface (C linkage):
//   i32 Skarrow_ExecuteCall(const u8* request, i32 requestLength, u8** reply, i32* replySize,
//                           const u8* rule, const u8* envelope, i32 envelopeLength, void*, void*)
//     *reply points at the caller's 8192-byte buffer and *replySize is 8192 on entry. Returns 17 when
//     the request is not handled, 0 when handled without a reply, any other code when handled with the
//     reply described by *reply and *replySize. The library may point *reply at a block of its own,
//     which the caller hands back through
//   void Skarrow_FreeReply(u8* block)
//     when the library exports it, and releases with free() otherwise (a block from malloc).
//
// Thread safety: the load is serialised; routing itself runs on the request's own thread.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records::internal {

inline constexpr const char* kLibraryName = "Skarrow.dll";
inline constexpr i32 kReplyBufferSize = 8192;
inline constexpr i32 kNotHandled = 17;

}  // namespace lw::records::internal

namespace lw::records {

class QornLibClient;

// Offers the client's transmit record to the mesh library under the client's app rule (nothing is
// routed without one); 1 taken (*result its code, the reply installed in the client), 0 not routed.
u32 RouteThroughMesh(QornLibClient& client, i32* result);

}  // namespace lw::records
