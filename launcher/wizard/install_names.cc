/*
 * Turns a raw install name into one comparable spelling, or into the reason it is unusable, and
 * tells which names are reserved. NormaliseInstallName comes first: the name checks expect its
 * normal text, since they split only at "/" and compare the last or first part as it stands.
 * OneTraceLine is independent of this and takes raw text.
 */
#include "launcher/wizard/install_names.h"

#include <strings.h>

#include "platform/own_module.h"

namespace lw::launcher {

namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool EndsWithNoCase(std::string_view s, std::string_view end) {
  // The length test comes first because the subtraction would wrap for a shorter s.
  return s.size() >= end.size() && SameNoCase(s.substr(s.size() - end.size()), end);
}

std::string_view Leaf(std::string_view normal) {
  size_t slash = normal.rfind('/');
  return slash == std::string_view::npos ? normal : normal.substr(slash + 1);
}

std::string_view FirstPart(std::string_view normal) { return normal.substr(0, normal.find('/')); }

}  // namespace

InstallName NormaliseInstallName(std::string_view raw) {
  InstallName out;
  // Read as unsigned so that bytes from 0x80 up are not negative and taken for control characters.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      out.form = InstallNameForm::kControl;
      return out;
    }
  }
  std::string name(raw);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty()) return out;
  if (name[0] == '/') {
    out.form = InstallNameForm::kAbsolute;
    return out;
  }
  if (name.size() >= 2 && name[1] == ':') {
    out.form = InstallNameForm::kDrive;
    return out;
  }
  out.folder = name.back() == '/';
  size_t start = 0;
  // After a final separator one more round starts at name.size() and skips an empty part; then
  // start passes the size and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part = std::string_view(name).substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out.form = InstallNameForm::kParent;
      out.normal.clear();
      return out;
    }
    if (!out.normal.empty()) out.normal += '/';
    // For example, "a\.//b/" yields the parts a, ., empty, b and empty, and ends as "a/b" with
    // folder set.
    out.normal += part;
  }
  // "./c:x" is as much a drive as "c:x".
  if (out.normal.size() >= 2 && out.normal[1] == ':') {
    out.form = InstallNameForm::kDrive;
    out.normal.clear();
    return out;
  }
  out.form = out.normal.empty() ? InstallNameForm::kEmpty : InstallNameForm::kRelative;
  return out;
}

bool IsTrustFileName(std::string_view normal) {
  std::string_view leaf = Leaf(normal);
  return SameNoCase(leaf, "lumowin.conf") || SameNoCase(leaf, "lumowin_trust.pem");
}

bool IsLoadedModuleName(std::string_view normal) {
  std::string_view leaf = Leaf(normal);
  // The helper libraries that the engine's client library loads by name from the program's own folder
  // (the mesh and query libraries) run in the launcher's process too.
  return plat::IsOwnModuleName(leaf) || SameNoCase(leaf, "lumo.dll") || SameNoCase(leaf, "lite.dll") ||
         SameNoCase(leaf, "Skarrow.dll") || SameNoCase(leaf, "jovdqe.dll");
}

bool IsUpdateInputName(std::string_view normal) {
  std::string_view leaf = Leaf(normal);
  // The folder counts only as the first part: "autoupdate/x" matches, "a/autoupdate" does not.
  return SameNoCase(leaf, "upgradepre.ctl") || SameNoCase(leaf, "upgradepost.ctl") || EndsWithNoCase(leaf, "_new") ||
         SameNoCase(FirstPart(normal), "autoupdate");
}

std::string OneTraceLine(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // A line feed, 0x0a, gives the digits 0 and a, so it is written as \x0a.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace lw::launcher
