// QornLibDmegHandler: the definition folder a connection spec's "dmeg(" part names (a path pattern such
// as "/defs/*.def"). On first use it loads every table-definition text file the pattern matches and
// holds the definitions; requests on that road send nothing.
//
// Files are found as the folder search finds them: regular files only, names compared without regard to
// ASCII case, in sorted order, '/' or '\' as the folder separator. Unlike the platform it was designed
// on, no short (8.3) names are matched: "*.def" does not find "x.define".
//
// Thread-safe: the first load runs once per handler, whichever threads ask at the same time; the held
// definitions are not changed afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/definitions/table_def.h"
#include "platform/types.h"
#include "transport/host_spec.h"

namespace lw::records {
class QornLibClient;
}
namespace lw::transport {
class QornLibHost;
}

namespace lw::data {

class QornLibDmegHandler : public transport::DefinitionHandler {
 public:
  static constexpr size_t kMaxPath = 259;
  static constexpr size_t kMaxMatches = 300001;  // the first match and 300000 more

  QornLibDmegHandler(i32 environment, const transport::HostSpec* node);
  ~QornLibDmegHandler() override;

  // Loads the definitions once; always 0 (the road's result: nothing was sent).
  i32 EnsureLoaded();
  // Loads one file of the pattern's folder; a full path over 259 characters is skipped. A file that
  // yields no column leaves no definition.
  void LoadFile(const std::string& name);

  bool IsLoaded() const;
  i32 Count() const;
  // The index-th definition in load order, or null.
  const QornLibTableDef* At(i32 index) const;

 private:
  void LoadAll();

  const transport::HostSpec* node_;
  const i32 environment_;
  std::once_flag loadOnce_;
  mutable std::mutex lock_;
  bool loaded_ = false;
  std::vector<std::unique_ptr<QornLibTableDef>> definitions_;
};

// The host road for spec nodes with a definition part: makes the node's handler (once) and loads it.
// Returns 0 and sends nothing.
i32 DefinitionFolderRoad(transport::QornLibHost* host, transport::HostSpec* node, records::QornLibClient* client);
// Makes DefinitionFolderRoad the hosts' definition road (idempotent, thread-safe). Made once at start-up
// through WireClientLibrary (data/wiring/client_wiring.h); reading a definition does not make it.
void RegisterDefinitionFolders();

}  // namespace lw::data
