// Network adapters of this machine, as the kernel reports them (getifaddrs and sysfs). Every function is
// safe to call from any thread; each call reads the current state afresh.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/types.h"

namespace plat {

struct AdapterInfo {
  std::string name;
  std::vector<u8> hardware_address;  // empty when the interface has none (loopback, tunnels)
};

// The interfaces that carry an IPv4 address, in the kernel's interface order, each with its hardware
// address. Fails only when the kernel cannot be asked.
Status ListIpv4Adapters(std::vector<AdapterInfo>* out);

// The "address" file of every interface under `sysfs_net` (normally /sys/class/net), in the order of
// their interface index: texts such as "02:11:22:33:44:55". Interfaces without the file are left out.
std::vector<std::string> ReadSysfsHardwareAddresses(const std::string& sysfs_net = "/sys/class/net");

}  // namespace plat
