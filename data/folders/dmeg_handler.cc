/*
 * Loads the table definitions of a folder once and keeps them for lookup by index. The road
 * function finds or makes the handler stored in the host's definition part, then has it load;
 * registration installs that function in the transport. One lock guards the list and the loaded
 * flag, while a once-flag keeps the load itself from running twice.
 */
#include "data/folders/dmeg_handler.h"

#include <algorithm>

#include "data/folders/folder_search.h"
#include "records/client/qorn_lib_client.h"
#include "transport/host_transport.h"

namespace lw::data {

// The node is not owned, and its path is read only at load time, so it must still exist then.
QornLibDmegHandler::QornLibDmegHandler(i32 environment, const transport::HostSpec* node)
    : node_(node), environment_(environment) {}

QornLibDmegHandler::~QornLibDmegHandler() = default;

i32 QornLibDmegHandler::EnsureLoaded() {
  // Threads that arrive during the load wait here until it is done. Later calls return at once, so
  // files added to the folder afterwards are not picked up.
  std::call_once(loadOnce_, [this] { LoadAll(); });
  return 0;
}

void QornLibDmegHandler::LoadAll() {
  const char* pattern = (node_ && node_->definition()) ? node_->definition()->path : "";
  for (const std::string& name : FindMatchingFiles(pattern, kMaxMatches)) LoadFile(name);
  std::lock_guard<std::mutex> guard(lock_);
  // Set after each file has been tried: true means the load has finished, even if no definition
  // was read.
  loaded_ = true;
}

void QornLibDmegHandler::LoadFile(const std::string& name) {
  const char* pattern = (node_ && node_->definition()) ? node_->definition()->path : "";
  std::string path(PatternFolder(pattern));
  std::replace(path.begin(), path.end(), '\\', '/');
  path += name;
  if (path.size() > kMaxPath) return;
  auto definition = std::make_unique<QornLibTableDef>(environment_);
  // A file that does not load is skipped and its definition freed; the others still load.
  if (definition->LoadDefinitionFile(path.c_str()) != 1) return;
  // Locked only for the append, so readers do not wait while a file is being read.
  std::lock_guard<std::mutex> guard(lock_);
  definitions_.push_back(std::move(definition));
}

bool QornLibDmegHandler::IsLoaded() const {
  std::lock_guard<std::mutex> guard(lock_);
  return loaded_;
}

i32 QornLibDmegHandler::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<i32>(definitions_.size());
}

// The handler keeps ownership. The pointer stays good while the list grows, since growth moves the
// unique_ptrs and not the definitions; a bad index gives null.
const QornLibTableDef* QornLibDmegHandler::At(i32 index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return index >= 0 && static_cast<size_t>(index) < definitions_.size() ? definitions_[static_cast<size_t>(index)].get()
                                                                         : nullptr;
}

i32 DefinitionFolderRoad(transport::QornLibHost*, transport::HostSpec* node, records::QornLibClient* client) {
  if (!node || !node->definition()) return 0;
  transport::HostSpecDefinitionPart* part = node->definition();
  QornLibDmegHandler* handler = nullptr;
  {
    // Two threads on one host may take this road together: the handler is made once.
    static std::mutex making;
    // This mutex is shared by all hosts, so it covers only the making; the load runs after it is
    // released.
    std::lock_guard<std::mutex> guard(making);
    if (!part->handler) {
      // The client of the first call fixes the environment; later clients do not change it.
      part->handler = std::make_unique<QornLibDmegHandler>(client ? static_cast<i32>(client->GetEnvironment()) : 0, node);
    }
    // The part may already hold a handler of another type; the cast then gives null and the road
    // returns 0.
    handler = dynamic_cast<QornLibDmegHandler*>(part->handler.get());
  }
  return handler ? handler->EnsureLoaded() : 0;
}

void RegisterDefinitionFolders() {
  if (transport::GetDefinitionRoad() != &DefinitionFolderRoad) transport::SetDefinitionRoad(&DefinitionFolderRoad);
}

}  // namespace lw::data
