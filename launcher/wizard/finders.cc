#include "launcher/wizard/finders.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "launcher/wizard/kit_file.h"

namespace lw::launcher {

void DnsScan(FoundList& found, DnsScanState& dns, const std::string& domain, const SrvQuery& query) {
  std::vector<plat::SrvRecord> records;
  // A failed query lists nothing; the scan still counts as done.
  (void)query(kSrvService + domain, &records);
  for (const plat::SrvRecord& r : records) {
    if (r.target.empty() || r.target == ".") continue;
    std::lock_guard<std::mutex> lock(dns.g_semDnsScan);
    auto* pos = new WorkPos;
    pos->m_nKind = kPosDns;
    pos->m_strName = r.target;
    pos->m_strHost = r.target;
    pos->m_nPort = r.port;
    found.AddFoundPos(pos);
  }
  std::lock_guard<std::mutex> lock(dns.g_semDnsScan);
  dns.g_bDnsScanDone = true;
}

i32 FolderScan(FoundList& found, const std::string& system_root) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(system_root.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (fnmatch("Tavelin*", e->d_name, FNM_CASEFOLD) != 0) continue;
      struct stat st;
      std::string path = system_root + "/" + e->d_name;
      if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(e->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string candidate = system_root + "/" + name + "/Pos";
    if (access((candidate + "/" + kEngineFileName).c_str(), F_OK) != 0) continue;
    auto* pos = new WorkPos;
    pos->m_nKind = kPosFolder;
    pos->m_strFolder = candidate;
    found.AddFoundPos(pos);
  }
  return names.empty() ? -1 : static_cast<i32>(names.size());
}

void UsbScanner::Pass(FoundList& found, const plat::DriveTable& drives) {
  std::vector<std::string> roots = drives.RemovableRoots();
  std::set<std::string> present(roots.begin(), roots.end());
  for (auto it = examined_.begin(); it != examined_.end();) {
    it = present.count(*it) ? std::next(it) : examined_.erase(it);
  }
  for (const std::string& root : roots) {
    if (examined_.count(root)) continue;
    std::string text;
    KitRead read = ReadKitFile(root, &text);
    if (read == KitRead::kReadError) continue;  // examined again on the next pass
    examined_.insert(root);
    if (read != KitRead::kRead) continue;
    KitFile kit = ParseKitFile(text, root);
    auto* pos = new WorkPos;
    pos->m_nKind = kPosUsbKit;
    pos->m_szDrive = root;
    pos->m_strName = kit.name;
    pos->m_strKeyPath = kit.key_path;
    pos->m_strKitPath = kit.kit_path;
    pos->m_strFolder = kit.output_path;
    found.AddFoundPos(pos);
  }
}

void StartFinderThreads(const FinderConfig& config, std::atomic<i32>* folder_count) {
  std::thread([] {
    DnsScan(TheFoundList(), TheDnsScanState(), plat::DnsDomain(), plat::QuerySrv);
  }).detach();
  std::thread([config, folder_count] {
    folder_count->store(FolderScan(TheFoundList(), config.system_root));
    plat::DriveTable drives(config.mountinfo_file, config.sys_block_dir);
    UsbScanner usb;
    while (true) {
      usb.Pass(TheFoundList(), drives);
      std::this_thread::sleep_for(std::chrono::milliseconds(config.usb_period_ms));
    }
  }).detach();
}

}  // namespace lw::launcher
