// QornLibClientBinding: what the transports keep with a client, held in the client's attachment slot.
//
// Today that is the billboard of the in-process exchange a client is sent through: set by whoever made
// the client (or remembered by the transact once found) and read by the transact. The binding does not
// own the billboard. A client's binding goes with the client and with ResetMembers.
//
// Thread safety: as the client's (one thread at a time).
#pragma once

#include "records/client/client_attachment.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
class QueryExchangeBillboard;
}  // namespace lw::exchange

namespace lw::transport {

class QornLibClientBinding final : public records::ClientAttachment {
 public:
  exchange::QueryExchangeBillboard* billboard = nullptr;  // not owned
};

// The client's binding, null when it has none.
QornLibClientBinding* BindingOf(const records::QornLibClient& client);
// The client's binding, made (in place of any other attachment) when it has none.
QornLibClientBinding& BindingFor(records::QornLibClient& client);

// The billboard the client is sent through, null when none was bound.
exchange::QueryExchangeBillboard* BillboardOf(const records::QornLibClient& client);
// Binds the billboard (null unbinds it); the client does not own it.
void BindBillboard(records::QornLibClient& client, exchange::QueryExchangeBillboard* billboard);

}  // namespace lw::transport
