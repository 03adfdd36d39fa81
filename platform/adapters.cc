#include "platform/adapters.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <utility>

namespace plat {

Status ListIpv4Adapters(std::vector<AdapterInfo>* out) {
  out->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrnoStatus("getifaddrs");
  // getifaddrs gives one entry per interface and family; the packet entry holds the hardware address and
  // the inet entries say that the interface carries IPv4. Order by interface index, as the Windows
  // adapter list is ordered.
  struct Seen {
    std::string name;
    std::vector<u8> hardware;
    bool ipv4 = false;
  };
  std::map<unsigned, Seen> by_index;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr) continue;
    unsigned index = if_nametoindex(a->ifa_name);
    if (index == 0) continue;
    Seen& s = by_index[index];
    s.name = a->ifa_name;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      s.hardware.assign(ll->sll_addr, ll->sll_addr + n);
    } else if (a->ifa_addr->sa_family == AF_INET) {
      s.ipv4 = true;
    }
  }
  freeifaddrs(list);
  for (auto& [index, s] : by_index) {
    if (s.ipv4) out->push_back(AdapterInfo{std::move(s.name), std::move(s.hardware)});
  }
  return Status::Ok();
}

std::vector<std::string> ReadSysfsHardwareAddresses(const std::string& sysfs_net) {
  std::vector<std::pair<i64, std::string>> found;  // (ifindex, address)
  DIR* dir = opendir(sysfs_net.c_str());
  if (dir == nullptr) return {};
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = sysfs_net + "/" + e->d_name;
    std::ifstream address(base + "/address");
    std::string text;
    if (!address || !std::getline(address, text)) continue;
    std::ifstream index_file(base + "/ifindex");
    i64 index = 0;
    if (!(index_file >> index)) index = i64{1} << 30;  // unknown index: after the known ones
    found.emplace_back(index, text);
  }
  closedir(dir);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace plat
