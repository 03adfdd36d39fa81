/*
 * Fills a shared FoundList from four sources: SRV records, folders under a system root, kit files
 * on removable drives, and servers heard on the LAN. The scan functions take their sources as
 * parameters, and the two Start functions bind them to the live ones on detached threads. DNS has
 * a thread of its own, the folder scan runs once ahead of the endless USB loop on a second, and
 * the LAN loop has a third. What must survive between passes sits in UsbScanner and LanScanState;
 * neither is locked, because one thread owns each.
 */
#include "launcher/wizard/finders.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "launcher/discovery/discovery.h"
#include "launcher/wizard/internet_check.h"
#include "launcher/wizard/kit_file.h"
#include "platform/clock.h"
#include "platform/thread_start.h"
#include "records/client/qorn_lib_client.h"

namespace lw::launcher {

void DnsScan(FoundList& found, DnsScanState& dns, const std::string& domain, const SrvQuery& query) {
  std::vector<plat::SrvRecord> records;
  // A failed query lists nothing; the scan still counts as done.
  (void)query(kSrvService + domain, &records);
  for (const plat::SrvRecord& r : records) {
    if (r.target.empty() || r.target == ".") continue;
    // The query has already returned, so a slow resolver never holds up other users of this lock.
    std::lock_guard<std::mutex> lock(dns.g_semDnsScan);
    auto* pos = new WorkPos;
    pos->m_nKind = kPosDns;
    pos->m_strName = r.target;
    pos->m_strHost = r.target;
    pos->m_nPort = r.port;
    found.AddFoundPos(pos);
  }
  // Set under the same lock and after the last record, so whoever holds the lock and sees true
  // knows that no more DNS entries will come.
  std::lock_guard<std::mutex> lock(dns.g_semDnsScan);
  dns.g_bDnsScanDone = true;
}

// The result counts matching directories, not entries: three matches of which two hold the engine
// return 3 and add 2. A root that cannot be opened gives -1, as no match does, so 0 is never
// returned.
i32 FolderScan(FoundList& found, const std::string& system_root) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(system_root.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (fnmatch("Tavelin*", e->d_name, FNM_CASEFOLD) != 0) continue;
      struct stat st;
      std::string path = system_root + "/" + e->d_name;
      // stat follows links, so a link to a directory is a candidate too.
      if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(e->d_name);
    }
    closedir(dir);
  }
  // readdir promises no order; sorting by bytes makes the list repeatable, with upper case ahead
  // of lower case.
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
    // Marked before the result is looked at, so a drive without a kit file is not read again on
    // each pass. A kit file copied to it later is seen only after a pass has found the drive gone.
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

namespace {

// Only dotted IPv4 text names a LAN server: field 200 is the receiver's, but a text that is anything
// else (a host name far outside the LAN) is never probed or listed.
bool IsDottedIpv4(const std::string& text) {
  in_addr ignored{};
  return inet_pton(AF_INET, text.c_str(), &ignored) == 1;
}

// Field 200 of a snapshot record when it is a text field (at most 199 characters), else empty.
std::string AddressText(records::QornLibClient* record) {
  i32 length = 0;
  u8 type = 0;
  const u8* data = record->GetFieldData(200, &length, &type, 0);
  if (data == nullptr || type != 's' || length <= 0) return {};
  // The cap of 199 applies before the cut at the first NUL; without a NUL, find gives npos and
  // substr keeps the whole text.
  std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(std::min(length, 199)));
  return text.substr(0, text.find('\0'));
}

// Compares with entries of every kind, not just those the LAN finder added. The lock is released
// on return, so the caller can probe without it.
bool IsListed(FoundList& found, const std::string& address) {
  std::lock_guard<std::mutex> lock(found.m_semFound);
  for (const WorkPos* e : found.m_arrFound) {
    if (strcasecmp(e->m_strAddress.c_str(), address.c_str()) == 0) return true;
  }
  return false;
}

}  // namespace

void LanScanPass(FoundList& found, LanScanState& state, records::QornLibClient* snapshot, i32 count,
                 const ServerProbe& probe, const std::function<void(const std::string& line)>& trace) {
  // Any difference counts, a smaller number included. The remembered count starts at 0, so an
  // empty first snapshot is not walked.
  if (count == state.heard_count) return;
  records::QornLibClient record;
  for (i32 index = 0; snapshot->GetSubRecord(nullptr, index, &record, 1) != 0; ++index) {
    std::string address = AddressText(&record);
    if (address.empty() || !IsDottedIpv4(address) || IsListed(found, address)) continue;
    // Tested after IsListed, so servers already on the page do not set off the trace. The flag
    // limits the message to one for the life of the state.
    if (state.listed >= kMaxLanEntries) {
      if (!state.full_traced && trace) trace("LAN scan: " + std::to_string(kMaxLanEntries) + " servers listed, " + address + " and later ones ignored");
      state.full_traced = true;
      continue;
    }
    ServerRequest request;
    request.m_strServer = address;
    auto* entry = new WorkPos;
    entry->m_nKind = kPosNetwork;
    entry->m_strAddress = address;
    entry->m_strName = address;
    // The kind is settled before the entry is published, so readers of the list never see it
    // change here. A server that fails is listed as well, and IsListed then keeps later passes
    // from probing it again.
    if (probe(request) <= 0) entry->m_nKind = kPosNotAvailable;
    std::lock_guard<std::mutex> lock(found.m_semFound);
    found.m_arrFound.push_back(entry);
    ++state.listed;
  }
  state.heard_count = count;
}

void StartLanScanThread(const InstallNet* net) {
  plat::Thread([net] {
    Discovery::Start(kSendAnnounce);
    LanScanState state;
    ServerProbe probe = [net](const ServerRequest& request) {
      records::QornLibClient reply;  // the probe's answer is not kept
      return ProbeServer(*net, request, &reply);
    };
    while (true) {
      records::QornLibClient snapshot;
      i32 count = Discovery::GetAll(nullptr, &snapshot, 0);
      // Rounds without a list leave the state alone, so heard_count still differs when a list
      // appears and the snapshot then gets its walk.
      if (net->found != nullptr) LanScanPass(*net->found, state, &snapshot, count, probe, net->trace);
      plat::SleepMs(1000);
    }
  }).detach();
}

void StartFinderThreads(const FinderConfig& config, std::atomic<i32>* folder_count) {
  plat::Thread([] {
    DnsScan(TheFoundList(), TheDnsScanState(), plat::DnsDomain(), plat::QuerySrv);
  }).detach();
  plat::Thread([config, folder_count] {
    // Stored once the scan has returned, so its entries are in the list before the count shows.
    folder_count->store(FolderScan(TheFoundList(), config.system_root));
    plat::DriveTable drives(config.mountinfo_file, config.sys_block_dir);
    UsbScanner usb;
    while (true) {
      usb.Pass(TheFoundList(), drives);
      plat::SleepMs(static_cast<u32>(config.usb_period_ms));
    }
  }).detach();
}

}  // namespace lw::launcher
