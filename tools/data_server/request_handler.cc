/*
 * Picks a stored reply by the request's first four bytes; both members are const, so concurrent
 * calls need no lock.
 */
#include "tools/data_server/request_handler.h"

namespace lw::data_server {

bool FileAnswers::Answer(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) {
  if (request.size() < 4) return false;
  auto it = byTag_.find(std::string(reinterpret_cast<const char*>(request.data()), 4));
  *reply = it != byTag_.end() ? it->second : fallback_;
  return true;
}

}  // namespace lw::data_server
