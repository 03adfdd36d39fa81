/*
 * Reads the launcher's "key=value" settings from a file beside the executable and hands out one
 * shared Settings object. The first GetSettings call runs Load, which finds the folder, reads the
 * file and parses the text over the compiled defaults; later calls reuse that result. Keys that
 * would decide trust are not applied, just collected and reported on stderr.
 */
#include "launcher/base/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "platform/exe_path.h"
#include "platform/file_trust.h"

namespace lw::launcher {
namespace {

const Settings* g_testSettings = nullptr;

// A trailing CR goes too, so files with CRLF line ends parse alike. The result points into the
// caller's text and copies nothing.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A count of bytes in decimal digits; anything else (or 0) keeps `*out`.
void ParseByteCount(std::string_view value, u64* out) {
  u64 n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be digits: "4096" is stored, while "4096k" stops before the end, and a
  // number too large for 64 bits sets `ec`, so both leave the default.
  if (ec == std::errc() && end == value.data() + value.size() && n > 0) *out = n;
}

Settings Load() {
  std::string dir = ExecutableDir();
  std::string text;
  plat::Status st = ReadSettingsFile(dir + "/" + kSettingsFileName, &text);
  if (!st.ok() && st.os_error() != ENOENT)
    std::fprintf(stderr, "lumowin: settings not read, compiled defaults apply: %s\n", st.ToString().c_str());
  std::vector<std::string> ignored;
  // After a failed read the text may hold a part of the file, so an empty string is parsed instead
  // and yields plain defaults.
  Settings s = ParseSettings(st.ok() ? text : std::string(), &ignored);
  for (const std::string& key : ignored)
    std::fprintf(stderr,
                 "lumowin: %s in %s is not used: the code-signing roots, the distrust list and the maker's signer "
                 "name come from the machine's trust folder only\n",
                 key.c_str(), kSettingsFileName);
  return s;
}

}  // namespace

Settings ParseSettings(std::string_view text, std::vector<std::string>* ignored) {
  Settings s;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    line = Trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // The first '=' splits the line, so "WebSiteName = a=b" gives the value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string value(Trim(line.substr(eq + 1)));
    // Keys match by exact case, unknown ones are passed over, and a repeated key takes its last
    // accepted value. The host and name keys accept an empty value, whereas the path keys below
    // keep their default then.
    if (key == "WebSiteHost") s.webSiteHost = value;
    else if (key == "WebSiteName") s.webSiteName = value;
    else if (key == "HeadOfficeHost") s.headOfficeHost = value;
    else if (key == "RmdirGuardSuffix" && value.size() == 4) s.rmdirGuardSuffix = value;
    // What decides trust never comes from beside the launcher, where a kit, a stick or an update writes.
    else if ((key == "EngineTrustRoot" || key == "EngineDistrust" || key == "EngineSignerName") && ignored &&
             std::find(ignored->begin(), ignored->end(), key) == ignored->end())
      ignored->emplace_back(key);
    else if (key == "SystemRoot" && !value.empty()) s.systemRoot = value;
    else if (key == "MountInfoFile" && !value.empty()) s.mountInfoFile = value;
    else if (key == "SysBlockDir" && !value.empty()) s.sysBlockDir = value;
    else if (key == "InstallDownloadLimit") ParseByteCount(value, &s.installDownloadLimit);
  }
  return s;
}

plat::Status ReadSettingsFile(const std::string& path, std::string* text) {
  plat::UniqueFd fd;
  if (plat::Status st = plat::OpenOwnerOnlyFile(path, &fd); !st.ok()) return st;
  text->clear();
  char buf[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plat::ErrnoStatus("read " + path);
    if (n == 0) return plat::Status::Ok();
    text->append(buf, static_cast<size_t>(n));
    // On this or a read error `text` keeps what was read so far; callers must go by the status.
    if (text->size() > kMaxSettingsFile) return plat::Status::Error(path + " is too large for a settings file");
  }
}

std::string ExecutableDir() {
  std::string dir = plat::ExeFolder();
  // With no known executable folder, the current directory stands in.
  return dir.empty() ? std::string(".") : dir;
}

const Settings& GetSettings() {
  if (g_testSettings) return *g_testSettings;
  static const Settings settings = Load();
  return settings;
}

}  // namespace lw::launcher

namespace lw::launcher::testing {

void SetSettings(const Settings* settings) { g_testSettings = settings; }

}  // namespace lw::launcher::testing
