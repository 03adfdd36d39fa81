/*
 * Turns lane values, control-file text, listed file names and folder values into the strings and
 * verdicts an install works with. Settings are built with LF ends and pass through WithCrLf for
 * storing. A value goes into a line only after AddLine has checked it, so a refused value costs
 * its whole line, not the rest of the text. For a store lane, ScanPresentSettings runs over the
 * control-file texts, each call taking the flags of the one before, and StoreLaneText fills in
 * what is still unset. Nothing is kept between calls.
 */
#include "launcher/wizard/lane_control_files.h"

#include <locale.h>
#include <strings.h>

#include <cctype>
#include <cstdio>

#include "launcher/wizard/install_names.h"

namespace lw::launcher {

namespace {

// Line breaks and NUL end a line anywhere; in the database path, parentheses and ";" open and end its
// clauses.
const std::string kLineBreaks("\r\n\0", 3);
// The length is given because a NUL sits in the middle. Without it the string would end after CR
// LF, and "(", ")" and ";" would pass.
const std::string kClauseMarks("\r\n\0();", 6);

// Appends `line` when no value in it holds one of `refused`, else reports the setting.
void AddLine(std::string* out, const std::string& line, std::initializer_list<const std::string*> values,
             const char* setting, std::vector<std::string>* issues, const std::string& refused = kLineBreaks) {
  // The values are searched, not the finished line, which holds a line break and, in the database
  // path, parentheses and ";" of its own.
  for (const std::string* v : values) {
    // The first bad value drops the line, so a line with two bad values is reported once. With
    // null `issues` it is dropped without a report.
    if (v->find_first_of(refused) != std::string::npos) {
      if (issues != nullptr) issues->push_back(std::string("ERROR. Invalid value for ") + setting);
      return;
    }
  }
  *out += line;
}

// The length test comes first because a string_view has no ending NUL: strncasecmp may then
// compare prefix.size() characters without leaving the line.
bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

// An empty string comes back when the "C" locale cannot be created.
std::string InstallTimestamp(std::time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char text[64] = {};
  // A locale object of its own gives "Feb" in any locale and leaves the process-wide setting
  // alone.
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return {};
  strftime_l(text, sizeof text, "%d-%b-%Y %H:%M:%S", &local, c_locale);
  freelocale(c_locale);
  return text;
}

// The force: line is the one live setting here. It matches no prefix in ScanPresentSettings, so a
// blank site file counts as setting nothing.
std::string BlankSiteControlText(const std::string& timestamp) {
  return "; Blank lumo_all.ctl file\n; Created " + timestamp +
         " by Installation Process as none was supplied by installing host\n;\n;\n"
         "; Remove the next line if you change this file.  It is an indicator that a blank default file is "
         "present\nforce:LumoAllCtlIsDefaultBlank=1\n";
}

std::string BlankLaneControlText(const std::string& timestamp) {
  return "; Blank lane specific lumo.ctl file\n; Created " + timestamp + " by Installation Process\n;\n;\n;\n";
}

// Takes off one underscore at most: "_123" and "123" both give "123".
std::string RetailerNumber(const std::string& kn_system) {
  return !kn_system.empty() && kn_system[0] == '_' ? kn_system.substr(1) : kn_system;
}

std::string LaneSettingsText(const LaneValues& lane, const std::string& timestamp, std::vector<std::string>* issues) {
  // The leading break ends a last line that the control file may have left open, so the first
  // setting starts in column one.
  std::string out = "\n";
  const std::string port = std::to_string(lane.port);
  AddLine(&out, "default:InstalledFrom.Host=" + lane.host + ":" + port + "\n", {&lane.host},
          "default:InstalledFrom.Host", issues);
  AddLine(&out, "default:InstalledFrom.KnSystem=" + lane.retailer + "\n", {&lane.retailer},
          "default:InstalledFrom.KnSystem", issues);
  // The timestamp does not pass through AddLine, so it has to be a single line, as
  // InstallTimestamp gives.
  out += "default:InstallDate=" + timestamp + "\n";
  if (lane.head_office) {
    const std::string& ho = lane.head_office_host;
    // The stricter set applies to this line only. A key "K;ssl" loses the database path but still
    // gets its X-Api-Key line below.
    AddLine(&out,
            "database:path=mesh:server(" + ho + ";ssl;apikey=" + lane.api_key + ") opmode(local) kn(" + lane.retailer +
                ")\n",
            {&ho, &lane.api_key, &lane.retailer}, "database:path", issues, kClauseMarks);
    AddLine(&out, "default:HeadOfficeServer=" + ho + "\n", {&ho}, "default:HeadOfficeServer", issues);
    AddLine(&out, "default:HeadOfficeServer.Header.X-Api-Key=" + lane.api_key + "\n", {&lane.api_key},
            "default:HeadOfficeServer.Header.X-Api-Key", issues);
    AddLine(&out, "default:KnSystem=" + lane.retailer + "\n", {&lane.retailer}, "default:KnSystem", issues);
  }
  if (lane.user_interface > 0) out += "default:UserInterfaceN=" + std::to_string(lane.user_interface) + "\n";
  return out;
}

// `p` is a copy whose flags are only ever set, so passing one file's result into the scan of the
// next gives the settings of both.
PresentSettings ScanPresentSettings(std::string_view text, PresentSettings p) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without LF still counts. `start` then becomes size + 1 and the loop ends.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Prefixes match from column one, so a line commented out with ";" does not count. The CR of a
    // CR LF line stays at its end, where a prefix test never looks.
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

// `present` should also cover the LaneSettingsText lines, else UserInterfaceN is written twice.
std::string StoreLaneText(const LaneValues& lane, const PresentSettings& present, std::vector<std::string>* issues) {
  std::string out;
  const std::string port = std::to_string(lane.port);
  if (!present.database) {
    std::string line = "database:path=mesh:server(" + lane.host + ":" + port;
    if (!lane.user.empty()) line += ";user=" + lane.user + ";pass=" + lane.password;
    if (!lane.api_key.empty()) line += ";apikey=" + lane.api_key;
    line += ") opmode(local)";
    if (!lane.retailer.empty()) line += " kn(" + lane.retailer + ")";
    // All five values are checked, even those left out above: a ";" in the password drops the line
    // although the user is empty.
    AddLine(&out, line + "\n", {&lane.host, &lane.user, &lane.password, &lane.api_key, &lane.retailer},
            "database:path", issues, kClauseMarks);
  }
  if (!present.retailer && !lane.retailer.empty()) {
    AddLine(&out, "default:KnSystem=" + lane.retailer + "\n", {&lane.retailer}, "default:KnSystem", issues);
  }
  if (!present.user_interface && lane.user_interface > 0) {
    out += "default:UserInterfaceN=" + std::to_string(lane.user_interface) + "\n";
  }
  // One flag governs three settings: where a file already names its HeadOfficeServer, this lane's
  // key and login are not added beside it.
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
    // Looks back in the input, not in `out`, so "a\nb\r\n" becomes "a\r\nb\r\n" and a second run
    // changes nothing.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// `scheme` brings its own "://", and `retailer` comes without "_", which is added here.
std::string InstallFileUrl(const std::string& scheme, const std::string& host, i64 port, const std::string& retailer,
                           i64 install_id, const std::string& name) {
  std::string encoded;
  static const char kHex[] = "0123456789ABCDEF";
  // The unsigned type keeps bytes from 0x80 up valid for isalnum and as an index into kHex. A
  // space, 0x20, gives "%20"; "/" stays, so folders remain path segments.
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

// The order of the checks decides between skip and refuse. All comparisons use the normalised
// name, so "./LUMO.CTL" and "lumo.ctl" get the same verdict.
SiteFileVerdict CheckSiteFile(std::string_view raw, const std::vector<std::string>& kit_names) {
  SiteFileVerdict v;
  const InstallName name = NormaliseInstallName(raw);
  switch (name.form) {
    case InstallNameForm::kEmpty: v.why = "empty"; return v;
    case InstallNameForm::kAbsolute: v.why = "an absolute name"; return v;
    case InstallNameForm::kDrive: v.why = "a drive prefix"; return v;
    case InstallNameForm::kParent: v.why = "outside the install folder"; return v;
    case InstallNameForm::kControl:
      v.action = SiteFileAction::kRefuse;
      v.why = "a control character in the name";
      return v;
    case InstallNameForm::kRelative: break;
  }
  // Comes before the kit check, so a control file that the kit also lists is skipped quietly, not
  // refused.
  for (const char* own : {kSiteControlFile, kLaneControlFile, kLaneControlDownload}) {
    if (strcasecmp(name.normal.c_str(), own) == 0) {
      v.why = "a control file";
      return v;
    }
  }
  // From here a return refuses unless it sets another action, so the checks below only give their
  // reason.
  v.action = SiteFileAction::kRefuse;
  // The installed launcher's own settings and trust root are the maker's, not the lane server's.
  if (IsTrustFileName(name.normal)) {
    v.why = "a file of the launcher";
    return v;
  }
  if (IsUpdateInputName(name.normal)) {
    v.why = "an update for the next start";
    return v;
  }
  // Code the launcher loads comes from the kit only.
  if (IsLoadedModuleName(name.normal)) {
    v.why = "code of the launcher or its engine";
    return v;
  }
  for (const std::string& k : kit_names) {
    if (strcasecmp(k.c_str(), name.normal.c_str()) == 0) {
      v.why = "a file of the kit";
      return v;
    }
  }
  // Folders wait until after the refusals: ".//lumowin_trust.pem/" must be refused, not quietly
  // skipped as a folder.
  if (name.folder) {
    v.action = SiteFileAction::kSkip;
    v.why = "a folder";
    return v;
  }
  v.action = SiteFileAction::kDownload;
  // Callers get the normalised name, the very one that was checked, and not the raw spelling.
  v.name = name.normal;
  return v;
}

std::string DefaultInstallFolder(std::string* folder, const std::string& system_root) {
  // `*folder` stays empty in this case; only the return value holds the default.
  if (folder->empty()) return system_root + "/Tavelin/Pos/";
  for (char& c : *folder) {
    if (c == '\\') c = '/';
  }
  if (folder->back() != '/') *folder += '/';
  return *folder;
}

std::string UsbOutputFolder(const std::string& value, const std::string& system_root, const std::string& default_folder) {
  if (value.empty()) return default_folder;
  std::string folder = value;
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  // Runs after the slashes are turned, so "c:\Tavelin\Lane2" is "c:/Tavelin/Lane2" here and
  // becomes `system_root` + "/Tavelin/Lane2".
  if (folder.size() >= 2 && folder[1] == ':' && std::isalpha(static_cast<unsigned char>(folder[0]))) {
    folder = system_root + folder.substr(2);
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace lw::launcher
