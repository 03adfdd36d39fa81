#include "exchange/billboard/address_tokens.h"

#include <mutex>
#include <unordered_map>

namespace lw::exchange {
namespace {

struct Registry {
  std::mutex lock;
  u32 next = 0;
  std::unordered_map<u32, const void*> objects;
};

Registry& Tokens() {
  static Registry* registry = new Registry;  // never destroyed: used from static destructors too
  return *registry;
}

}  // namespace

u32 RegisterAddressToken(const void* object) {
  Registry& r = Tokens();
  std::lock_guard<std::mutex> hold(r.lock);
  u32 token;
  do {
    token = ++r.next;
  } while (token == 0 || r.objects.count(token) != 0);
  r.objects[token] = object;
  return token;
}

const void* LookupAddressToken(u32 token) {
  Registry& r = Tokens();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.objects.find(token);
  return it == r.objects.end() ? nullptr : it->second;
}

void ReleaseAddressToken(u32 token) {
  Registry& r = Tokens();
  std::lock_guard<std::mutex> hold(r.lock);
  r.objects.erase(token);
}

}  // namespace lw::exchange
