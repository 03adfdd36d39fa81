// The user and computer names as the launcher's path variables use them. Thread-safe.
#pragma once

#include <string>

namespace plat {

// Name of the effective user; false when the user database does not know the id.
bool EffectiveUserName(std::string* name);

// The computer name in the short, upper-case form of the design's desktop system: the host name up to
// its first '.', upper-cased (ASCII), at most 15 characters. False when the host name cannot be read.
bool ShortComputerName(std::string* name);

// The rule of ShortComputerName applied to a given host name (for callers and tests with their own).
std::string ShortComputerNameOf(const std::string& host_name);

}  // namespace plat
