// The copies of table definitions a host keeps among its named objects: every fetch over the host puts
// a copy at the head of the list, and a lookup by exact name finds the newest. Copies are never changed
// or removed while the host keeps its objects, so a pointer handed out stays valid until the host
// releases its caches.
#pragma once

#include "data/definitions/table_def.h"
#include "transport/host_stores.h"

namespace lw::transport {
class QornLibHost;
}

namespace lw::data {

class HostTableDef : public transport::NamedObject {
 public:
  explicit HostTableDef(const QornLibTableDef& source) : NamedObject(source.GetName()), definition(&source) {}
  const QornLibTableDef definition;
};

// Puts a copy (columns, name, global id, environment) at the head of the host's named objects.
void KeepOnHost(transport::QornLibHost* host, const QornLibTableDef& definition);
// The newest copy of that exact (case-sensitive) name, or null.
const QornLibTableDef* FindTableDef(transport::QornLibHost* host, const char* name);

}  // namespace lw::data
