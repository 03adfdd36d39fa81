#include "data/definitions/host_table_defs.h"

#include "transport/qorn_lib_host.h"

namespace lw::data {

void KeepOnHost(transport::QornLibHost* host, const QornLibTableDef& definition) {
  if (host) host->AddNamedObject(new HostTableDef(definition));
}

const QornLibTableDef* FindTableDef(transport::QornLibHost* host, const char* name) {
  if (!host || !name) return nullptr;
  auto* found = dynamic_cast<HostTableDef*>(host->FindTableDef(name));
  return found ? &found->definition : nullptr;
}

}  // namespace lw::data
