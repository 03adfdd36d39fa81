// Settings whose values are ours: compiled-in defaults, overridden by "lumowin.conf" beside the
// launcher executable (a file with the trust of the executable itself). The file is read only when it
// is a regular file, not a link, owned by root or by us and writable by nobody but its owner; any other
// file is passed over with a message and the compiled defaults apply. Updates never replace it.
//
// File form: one "Key=Value" a line; blanks around key and value are dropped; lines starting with '#'
// or ';' and lines without '=' are ignored; unknown keys are ignored; a trailing CR is dropped.
// No setting turns off TLS or signature verification: the trust root can be replaced, never removed
// (a root file that does not exist trusts nothing).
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
  // Simple display name of the maker's code-signing certificate, compared byte for byte. Empty never
  // matches.
  std::string engineSignerName = "Tavelin Ltd";
  // Written directly behind "rmdir" in update command files; always four characters.
  std::string rmdirGuardSuffix = "_dir";
  // PEM file of the maker's code-signing root(s); a relative path is taken from the executable's folder.
  std::string engineTrustRoot = "lumowin_trust.pem";
  // SHA-256 fingerprints of certificates never to trust, as written (separated by ';', ',' or blanks;
  // every line adds to the list). The check reads hex with or without colons, in any case, with an
  // optional "sha256:" prefix; an entry it cannot read makes every engine untrusted.
  std::vector<std::string> engineDistrust;
  // Stands for the drive root of the installer.
  std::string systemRoot = "/opt";
  // Where the installer's USB scan reads the mount table and the block devices' removable flags.
  std::string mountInfoFile = "/proc/self/mountinfo";
  std::string sysBlockDir = "/sys/class/block";
  // The most bytes the files of one install may download together.
  u64 installDownloadLimit = u64{4} << 30;
};

inline constexpr const char* kSettingsFileName = "lumowin.conf";

// Defaults overridden by the text of a settings file. A relative `EngineTrustRoot` is made absolute
// against `baseDir` (the folder of the settings file).
Settings ParseSettings(std::string_view text, const std::string& baseDir);

// Reads a file that decides trust (the settings): only when OpenOwnerOnlyFile accepts it; at most 1 MiB.
plat::Status ReadSettingsFile(const std::string& path, std::string* text);
inline constexpr size_t kMaxSettingsFile = 1u << 20;

// Folder of the running executable, without a trailing '/'; "." when it cannot be read.
std::string ExecutableDir();

// The process's settings: defaults and `ExecutableDir()/lumowin.conf`, read on first use.
const Settings& GetSettings();

// Tests only: the settings GetSettings() returns until reset with nullptr. Not thread-safe.
void SetSettingsForTesting(const Settings* settings);

}  // namespace lw::launcher
