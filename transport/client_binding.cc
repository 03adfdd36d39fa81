#include "transport/client_binding.h"

#include <memory>
#include <utility>

namespace lw::transport {

QornLibClientBinding* BindingOf(const records::QornLibClient& client) {
  return dynamic_cast<QornLibClientBinding*>(client.GetAttachment());
}

QornLibClientBinding& BindingFor(records::QornLibClient& client) {
  if (QornLibClientBinding* binding = BindingOf(client)) return *binding;
  auto binding = std::make_unique<QornLibClientBinding>();
  QornLibClientBinding& made = *binding;
  client.SetAttachment(std::move(binding));
  return made;
}

exchange::QueryExchangeBillboard* BillboardOf(const records::QornLibClient& client) {
  const QornLibClientBinding* binding = BindingOf(client);
  return binding ? binding->billboard : nullptr;
}

void BindBillboard(records::QornLibClient& client, exchange::QueryExchangeBillboard* billboard) {
  if (!billboard && !BindingOf(client)) return;  // nothing bound, nothing to unbind
  BindingFor(client).billboard = billboard;
}

}  // namespace lw::transport
