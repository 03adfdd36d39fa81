// Settings whose values are ours: compiled-in defaults, overridden by "lumowin.conf" beside the
// launcher executable (a file with the trust of the executable itself). The file is read only when it
// is a regular file, not a link, owned by root or by us and writable by nobody but its owner; any other
// file is passed over with a message and the compiled defaults apply. Updates never replace it.
//
// File form: one "Key=Value" a line; blanks around key and value are dropped; lines starting with '#'
// or ';' and lines without '=' are ignored; unknown keys are ignored; a trailing CR is dropped.
// No setting turns off TLS or signature verification, and no setting names what decides trust: the
// code-signing roots, the distrust list and the maker's signer name are the machine's
// (machine_trust.h). "EngineTrustRoot", "EngineDistrust" and "EngineSignerName" lines are passed over
// with a message.
//
// Thread safety: GetSettings() loads once (thread-safe) and is read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "platform/types.h"

namespace lw::launcher {

struct Settings {
  std::string webSiteHost = "www.tavelin.com";  // serves the install and warning pages over HTTPS
  std::string webSiteName = "Tavelin";          // the same web site as it is written for people
  std::string headOfficeHost = "ho.tavelin.com";
  // Written directly behind "rmdir" in update command files; always four characters.
  std::string rmdirGuardSuffix = "_dir";
  // Stands for the drive root of the installer.
  std::string systemRoot = "/opt";
  // Where the installer's USB scan reads the mount table and the block devices' removable flags.
  std::string mountInfoFile = "/proc/self/mountinfo";
  std::string sysBlockDir = "/sys/class/block";
  // The most bytes the files of one install may download together.
  u64 installDownloadLimit = u64{4} << 30;
};

inline constexpr const char* kSettingsFileName = "lumowin.conf";

// Defaults overridden by the text of a settings file. `ignored`, when given, receives the keys that
// are read no longer (the trust keys), once each.
Settings ParseSettings(std::string_view text, std::vector<std::string>* ignored = nullptr);

// Reads a file that decides trust (the settings): only when OpenOwnerOnlyFile accepts it; at most 1 MiB.
plat::Status ReadSettingsFile(const std::string& path, std::string* text);
inline constexpr size_t kMaxSettingsFile = 1u << 20;

// Folder of the running executable, without a trailing '/'; "." when it cannot be read.
std::string ExecutableDir();

// The process's settings: defaults and `ExecutableDir()/lumowin.conf`, read on first use.
const Settings& GetSettings();

}  // namespace lw::launcher
