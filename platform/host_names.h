// The user and computer names as the launcher's path variables use them. Thread-safe.
#pragma once

#include <string>

#include "platform/status.h"

namespace plat {

// Name of the effective user; fails when the user database does not know the id.
Status EffectiveUserName(std::string* name);

// The computer name in the short, upper-case form that Windows gives programs: the host name up to its
// first '.', upper-cased (ASCII), at most 15 characters. Fails when the host name cannot be read.
Status ShortComputerName(std::string* name);

// The rule of ShortComputerName applied to a given host name (for callers and tests with their own).
std::string ShortComputerNameOf(const std::string& host_name);

}  // namespace plat
