// Names that an install writes below its folder: site files from the lane server and entries of the
// kit. Both come from outside, so a name is first brought to one spelling ("\" read as "/", empty and
// "." parts and a final separator dropped) and only then compared with the names that matter: the
// launcher's settings and trust files, which no install may bring, and the inputs of the next start's
// update step, which no lane server may plant. Well-known names are also found without regard to case
// (the launcher does so when the exact name is missing), so every comparison here ignores case.
#pragma once

#include <string>
#include <string_view>

namespace lw::launcher {

enum class InstallNameForm {
  kRelative,  // a name below the folder; `normal` holds it
  kEmpty,     // nothing left once normalised
  kAbsolute,  // starts with a separator
  kDrive,     // starts with a drive such as "c:"
  kParent,    // holds a ".." part
  kControl,   // holds a NUL or another control character
};

struct InstallName {
  InstallNameForm form = InstallNameForm::kEmpty;
  std::string normal;   // "a/b": no empty, "." or ".." parts, no separator at either end
  bool folder = false;  // the name ended with a separator
};

InstallName NormaliseInstallName(std::string_view raw);

// The launcher's settings file or its code-signing trust root, at any depth.
bool IsTrustFileName(std::string_view normal);
// Code the launcher's process loads by a fixed name, at any depth: its own modules (platform/own_module.h),
// the engine's built-in names and the helper libraries the engine's client library loads from the
// program's folder. Only the kit brings code; no lane server may, whatever the kit carries.
bool IsLoadedModuleName(std::string_view normal);
// An update command file, a "_new" file or anything in the auto-update folder: the next start would
// act on it before the engine loads.
bool IsUpdateInputName(std::string_view normal);

// `text` as one trace line: control characters are written as "\xNN" escapes, so no name can start a
// line of its own. Escaping again changes nothing.
std::string OneTraceLine(std::string_view text);

}  // namespace lw::launcher
