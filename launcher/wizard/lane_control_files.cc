#include "launcher/wizard/lane_control_files.h"

#include <locale.h>
#include <strings.h>

#include <cctype>
#include <cstdio>

namespace lw::launcher {

namespace {

bool Clean(const std::string& value) { return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// Appends `line` when every value in it is clean, else reports the setting.
void AddLine(std::string* out, const std::string& line, std::initializer_list<const std::string*> values,
             const char* setting, std::vector<std::string>* issues) {
  for (const std::string* v : values) {
    if (!Clean(*v)) {
      if (issues != nullptr) issues->push_back(std::string("ERROR. Invalid value for ") + setting);
      return;
    }
  }
  *out += line;
}

bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string InstallTimestamp(std::time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char text[64] = {};
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return {};
  strftime_l(text, sizeof text, "%d-%b-%Y %H:%M:%S", &local, c_locale);
  freelocale(c_locale);
  return text;
}

std::string BlankSiteControlText(const std::string& timestamp) {
  return "; Blank lumo_all.ctl file\n; Created " + timestamp +
         " by Installation Process as none was supplied by installing host\n;\n;\n"
         "; Remove the next line if you change this file.  It is an indicator that a blank default file is "
         "present\nforce:LumoAllCtlIsDefaultBlank=1\n";
}

std::string BlankLaneControlText(const std::string& timestamp) {
  return "; Blank lane specific lumo.ctl file\n; Created " + timestamp + " by Installation Process\n;\n;\n;\n";
}

std::string RetailerNumber(const std::string& kn_system) {
  return !kn_system.empty() && kn_system[0] == '_' ? kn_system.substr(1) : kn_system;
}

std::string LaneSettingsText(const LaneValues& lane, const std::string& timestamp, std::vector<std::string>* issues) {
  std::string out = "\n";
  const std::string port = std::to_string(lane.port);
  AddLine(&out, "default:InstalledFrom.Host=" + lane.host + ":" + port + "\n", {&lane.host},
          "default:InstalledFrom.Host", issues);
  AddLine(&out, "default:InstalledFrom.KnSystem=" + lane.retailer + "\n", {&lane.retailer},
          "default:InstalledFrom.KnSystem", issues);
  out += "default:InstallDate=" + timestamp + "\n";
  if (lane.head_office) {
    const std::string& ho = lane.head_office_host;
    AddLine(&out,
            "database:path=mesh:server(" + ho + ";ssl;apikey=" + lane.api_key + ") opmode(local) kn(" + lane.retailer +
                ")\n",
            {&ho, &lane.api_key, &lane.retailer}, "database:path", issues);
    AddLine(&out, "default:HeadOfficeServer=" + ho + "\n", {&ho}, "default:HeadOfficeServer", issues);
    AddLine(&out, "default:HeadOfficeServer.Header.X-Api-Key=" + lane.api_key + "\n", {&lane.api_key},
            "default:HeadOfficeServer.Header.X-Api-Key", issues);
    AddLine(&out, "default:KnSystem=" + lane.retailer + "\n", {&lane.retailer}, "default:KnSystem", issues);
  }
  if (lane.user_interface > 0) out += "default:UserInterfaceN=" + std::to_string(lane.user_interface) + "\n";
  return out;
}

PresentSettings ScanPresentSettings(std::string_view text, PresentSettings p) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (StartsWithNoCase(line, "database:path=")) p.database = true;
    if (StartsWithNoCase(line, "force:knsystem=") || StartsWithNoCase(line, "default:knsystem=")) p.retailer = true;
    if (StartsWithNoCase(line, "force:UserInterfaceN=") || StartsWithNoCase(line, "default:UserInterfaceN=")) {
      p.user_interface = true;
    }
    if (StartsWithNoCase(line, "force:HeadOfficeServer=") || StartsWithNoCase(line, "default:HeadOfficeServer=")) {
      p.head_office = true;
    }
  }
  return p;
}

std::string StoreLaneText(const LaneValues& lane, const PresentSettings& present, std::vector<std::string>* issues) {
  std::string out;
  const std::string port = std::to_string(lane.port);
  if (!present.database) {
    std::string line = "database:path=mesh:server(" + lane.host + ":" + port;
    if (!lane.user.empty()) line += ";user=" + lane.user + ";pass=" + lane.password;
    if (!lane.api_key.empty()) line += ";apikey=" + lane.api_key;
    line += ") opmode(local)";
    if (!lane.retailer.empty()) line += " kn(" + lane.retailer + ")";
    AddLine(&out, line + "\n", {&lane.host, &lane.user, &lane.password, &lane.api_key, &lane.retailer},
            "database:path", issues);
  }
  if (!present.retailer && !lane.retailer.empty()) {
    AddLine(&out, "default:KnSystem=" + lane.retailer + "\n", {&lane.retailer}, "default:KnSystem", issues);
  }
  if (!present.user_interface && lane.user_interface > 0) {
    out += "default:UserInterfaceN=" + std::to_string(lane.user_interface) + "\n";
  }
  if (!present.head_office) {
    AddLine(&out, "default:HeadOfficeServer=" + lane.host + ":" + port + "\n", {&lane.host},
            "default:HeadOfficeServer", issues);
    if (!lane.api_key.empty()) {
      AddLine(&out, "default:HeadOfficeServer.Header.X-Api-Key=" + lane.api_key + "\n", {&lane.api_key},
              "default:HeadOfficeServer.Header.X-Api-Key", issues);
    }
    if (!lane.user.empty()) {
      AddLine(&out, "default:StoreServerBasicAuth=" + lane.user + ":" + lane.password + "\n",
              {&lane.user, &lane.password}, "default:StoreServerBasicAuth", issues);
    }
  }
  return out;
}

std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string InstallFileUrl(const std::string& scheme, const std::string& host, i64 port, const std::string& retailer,
                           i64 install_id, const std::string& name) {
  std::string encoded;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return scheme + host + ":" + std::to_string(port) + "/OpenApi2" + (retailer.empty() ? "" : "_" + retailer) +
         "/Lane/InstallFile/" + std::to_string(install_id) + "/" + encoded;
}

std::string SiteFileProblem(std::string* name, const std::vector<std::string>& kit_names) {
  for (char& c : *name) {
    if (c == '\\') c = '/';
  }
  const std::string& n = *name;
  if (n.empty()) return "empty";
  if (n.find('\0') != std::string::npos) return "a NUL in the name";
  if (n[0] == '/') return "an absolute name";
  if (n.size() >= 2 && n[1] == ':') return "a drive prefix";
  size_t start = 0;
  while (start <= n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    if (end - start == 2 && n.compare(start, 2, "..") == 0) return "outside the install folder";
    start = end + 1;
  }
  if (n.back() == '/') return "a folder";
  for (const char* own : {kSiteControlFile, kLaneControlFile, kLaneControlDownload}) {
    if (strcasecmp(n.c_str(), own) == 0) return "a control file";
  }
  // The installed launcher's own settings and trust root are the maker's, not the lane server's.
  for (const char* own : {"lumowin.conf", "lumowin_trust.pem"}) {
    if (strcasecmp(n.c_str(), own) == 0) return "a file of the launcher";
  }
  for (const std::string& k : kit_names) {
    if (k == n) return "a file of the kit";
  }
  return {};
}

std::string DefaultInstallFolder(std::string* folder, const std::string& system_root) {
  if (folder->empty()) return system_root + "/Tavelin/Pos/";
  for (char& c : *folder) {
    if (c == '\\') c = '/';
  }
  if (folder->back() != '/') *folder += '/';
  return *folder;
}

std::string UsbOutputPath(std::string_view instructions) {
  std::string value;
  size_t start = 0;
  while (start < instructions.size()) {
    size_t end = instructions.find('\n', start);
    if (end == std::string_view::npos) end = instructions.size();
    std::string line = Trim(instructions.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == ';') continue;
    size_t eq = line.find('=');
    std::string key = Trim(line.substr(0, eq));
    if (strcasecmp(key.c_str(), "outputpath") != 0) continue;
    value = eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
    break;  // the first one counts
  }
  return value;
}

std::string UsbOutputFolder(const std::string& value, const std::string& system_root, const std::string& default_folder) {
  if (value.empty()) return default_folder;
  std::string folder = value;
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  if (folder.size() >= 2 && folder[1] == ':' && std::isalpha(static_cast<unsigned char>(folder[0]))) {
    folder = system_root + folder.substr(2);
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace lw::launcher
