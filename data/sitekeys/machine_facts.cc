/*
 * Asks the operating system for the host name, a file's inode number and a network address. Each
 * function writes its outputs only on success, so they keep their old values when it returns
 * false.
 */
#include "data/sitekeys/machine_facts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace lw::data {

bool ComputerName(std::string* name) {
  char buffer[256] = {};
  // The byte held back stays zero and ends even a name that fills the rest.
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == 0) return false;
  *name = buffer;
  return true;
}

bool FileIndexWords(const std::string& path, u32* high, u32* low) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Inode 0x100000002 gives high 1 and low 2.
  const u64 ino = static_cast<u64>(st.st_ino);
  *high = static_cast<u32>(ino >> 32);
  *low = static_cast<u32>(ino & 0xFFFFFFFFu);
  return true;
}

bool LocalIpv4Address(u32* address) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (struct ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // An entry can come without an address, so the pointer is tested before the family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    struct sockaddr_in in;
    std::memcpy(&in, a->ifa_addr, sizeof in);
    // 127.x.x.x is never recorded, even on an interface not marked loopback.
    if ((ntohl(in.sin_addr.s_addr) >> 24) == 127) continue;
    std::memcpy(address, &in.sin_addr.s_addr, 4);
    found = true;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace lw::data
