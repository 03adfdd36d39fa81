// Site-list names come from the lane server: whatever they hold, a name that is fetched stays below the
// install folder, is neither the launcher's trust nor an update input, and is already in its one
// spelling; its trace line stays one line.
// fuzz-reaches: lw::launcher::IsTrustFileName
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/wizard/install_names.h"
#include "launcher/wizard/lane_control_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  using namespace lw::launcher;
  const std::vector<std::string> kit = {"Sorvel.exe", "lumo.dll"};
  SiteFileVerdict v = CheckSiteFile(raw, kit);
  if (v.action == SiteFileAction::kDownload) {
    const std::string& n = v.name;
    if (n.empty() || n[0] == '/' || n.back() == '/' || n.find("//") != std::string::npos) __builtin_trap();
    if (n == ".." || n.rfind("../", 0) == 0 || n.find("/../") != std::string::npos) __builtin_trap();
    if (n.size() >= 3 && n.compare(n.size() - 3, 3, "/..") == 0) __builtin_trap();
    for (unsigned char c : n) {
      if (c < 0x20 || c == 0x7f || c == '\\') __builtin_trap();
    }
    if (IsTrustFileName(n) || IsUpdateInputName(n)) __builtin_trap();
    InstallName again = NormaliseInstallName(n);
    if (again.form != InstallNameForm::kRelative || again.normal != n || again.folder) __builtin_trap();
  }
  if (OneTraceLine(raw).find_first_of("\r\n") != std::string::npos) __builtin_trap();
  return 0;
}
