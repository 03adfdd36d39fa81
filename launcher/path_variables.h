// Expansion of the engine work path and library names: %user%, %computername% and "%%". Pure apart
// from the name look-ups, which come through HostNames so that callers and tests can supply their own.
#pragma once

#include <functional>
#include <string>

#include "platform/status.h"

namespace lw::launcher {

struct HostNames {
  // Each fails when the name cannot be read; the variable then expands to nothing.
  std::function<plat::Status(std::string*)> user;
  std::function<plat::Status(std::string*)> computer;
};

// The platform's names: the effective user, the short upper-case host name.
HostNames SystemHostNames();

// Replaces %user% and %computername% by their safe forms, "%%" by "%"; an unknown name stays with both
// signs, a lone '%' at the very end is dropped and an unclosed last name gets its closing '%'.
std::string ExpandPathVariables(const std::string& text, const HostNames& names);

// Keeps letters, digits and '_'; every other byte becomes its signed decimal value and '_'
// ("TILL-1" -> "TILL45_1", byte 0xE9 -> "-23_").
std::string MakePathSafe(const std::string& text);

// Where `path` ("\\" read as "/"; relative to `folder` unless it starts with "/") leads once "." and ".."
// parts and repeated separators are resolved by their text: the part below the absolute `folder`
// ("" for the folder itself) in *below, and true, when it stays inside `folder`; false when it leaves
// it (a ".." above it, another absolute path).
bool PathInsideFolder(const std::string& folder, const std::string& path, std::string* below);

}  // namespace lw::launcher
