#include "launcher/wizard/install_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "launcher/wizard/download_file.h"
#include "launcher/wizard/install_folder_check.h"
#include "launcher/wizard/install_names.h"
#include "launcher/wizard/kit_file.h"
#include "launcher/wizard/kit_unpack.h"
#include "launcher/wizard/lane_control_files.h"
#include "launcher/wizard/trace_mask.h"
#include "platform/clock.h"
#include "platform/folder_writer.h"
#include "platform/unique_fd.h"
#include "records/client/qorn_lib_client.h"

namespace lw::launcher {

namespace {

constexpr size_t kMaxControlFileBytes = 4u << 20;

// The control files hold the lane's password and API key: they are the owner's alone.
constexpr mode_t kSecretMode = 0600;

// A lane list entry's flag for a head-office lane.
constexpr i32 kHeadOfficeFlag = 2;
// The install's status: the site control file came, and the kit was unpacked (with the number of its
// files in the bits below).
constexpr i32 kStatusSiteControl = 1;
constexpr i32 kStatusKitUnpacked = 2;
// A site file's entry in the site list: its name, in a field of at most this many bytes.
constexpr u32 kSiteFileNameField = 110;
constexpr size_t kSiteFileNameBytes = 200;
// A site file entry is copied out of the list for reading.
constexpr i32 kCopyEntry = 1;
// A site control file shorter than this is taken as none: a blank one is written in its place.
constexpr size_t kMinSiteControlBytes = 3;

std::string FileText(const plat::HeldFolder& folder, const std::string& leaf) {
  std::string text;
  if (!folder.ReadFile(leaf, kMaxControlFileBytes, &text).ok()) return {};
  return text;
}

// One install of the entry the user picked, step by step.
class Install {
 public:
  Install(WorkPos& entry, InstallWork& w) : entry_(entry), w_(w) {}
  InstallResult Run();

 private:
  // Lines here may carry names from the server or the kit: one line each, whatever they hold.
  void Trace(const std::string& line) const {
    if (w_.net != nullptr && w_.net->trace) w_.net->trace(OneTraceLine(line));
  }
  void Progress(const std::string& text) const {
    if (w_.progress) w_.progress(text);
  }
  void Issue(const std::string& text) const {
    Trace(text);
    if (w_.issue) w_.issue(text);
  }
  // A USB kit: the start program is in the folder the kit names.
  void FromStick(const std::vector<std::string>& removable, InstallResult* result);
  // A lane of a server: control files, the maker's kit and the site's files into the held folder.
  // The install's status.
  i32 FromServer();
  void WriteSecret(const std::string& leaf, const std::string& text);
  std::string UrlOf(const std::string& name) const {
    return InstallFileUrl(entry_.m_strScheme, entry_.m_strHost, entry_.m_nPort, retailer_, entry_.m_nInstallId, name);
  }
  i32 Download(const std::string& url, const std::string& key, const plat::HeldFolder& into, const std::string& leaf) {
    return DownloadFile(*w_.net, url, key, entry_.m_strUser, entry_.m_strPass, into, leaf, w_.dialog, &bound_);
  }
  // The site control file, then the lane control file with the lane's settings. The install's status so
  // far.
  i32 WriteControlFiles();
  LaneValues Lane() const;
  // The maker's kit, downloaded and unpacked into the folder: its file names, and true with the status.
  bool UnpackMakersKit(std::vector<std::string>* kit_names, i32* status);
  void FetchSiteFiles(records::QornLibClient& list, const std::vector<std::string>& kit_names);
  void FetchSiteFile(const std::string& raw, const std::vector<std::string>& kit_names);
  // Only a wizard that is still open is closed, or asks: one the user closed has nothing to keep open.
  void CloseWizard(i32 status);

  WorkPos& entry_;
  InstallWork& w_;
  std::string folder_;
  // The folder is opened once and everything of the install goes through it: nobody but root or this
  // user may put anything in it, nor in any folder below it.
  plat::HeldFolder held_;
  bool head_office_ = false;
  std::string retailer_;
  std::string timestamp_;
  // Every file of the install draws on one allowance.
  DownloadBound bound_;
};

InstallResult Install::Run() {
  InstallResult result;
  folder_ = DefaultInstallFolder(&w_.install_folder, w_.system_root);
  result.install_folder = w_.install_folder;
  const i32 kind = entry_.m_nKind.load();
  const std::vector<std::string> removable = w_.removable_roots ? w_.removable_roots() : std::vector<std::string>();

  if (kind == kPosUsbKit) {
    FromStick(removable, &result);
    return result;
  }
  if (kind != kPosNetwork && kind != kPosDns) return result;
  // Entries that did not come from a lane list have no install id or address to fetch from.
  if (entry_.m_nInstallId < 0 || entry_.m_strScheme.empty() || entry_.m_strHost.empty()) {
    Issue("ERROR. " + HtmlEscape(entry_.m_strName) + " is not a lane that can be installed");
    return result;
  }
  if (std::string problem = InstallFolderProblem(folder_, removable, ""); !problem.empty()) {
    Issue("ERROR. Install folder refused: " + HtmlEscape(problem));
    return result;
  }
  if (plat::Status st = plat::HeldFolder::Open(folder_, true, &held_); !st.ok()) {
    Issue("ERROR. Install folder refused: " + HtmlEscape(OneTraceLine(st.message())));
    return result;
  }
  const i32 status = FromServer();
  result.start_program = folder_ + kStartProgramName;
  result.start_folder = ResolveFolder(folder_);
  result.status = status;
  Progress("Completed Install.  Status=" + std::to_string(status));
  CloseWizard(status);
  return result;
}

void Install::FromStick(const std::vector<std::string>& removable, InstallResult* result) {
  std::string drive = entry_.m_szDrive;
  if (!drive.empty() && drive.back() != '/') drive += '/';
  std::string text;
  int error = 0;
  if (ReadKitFile(drive, &text, &error) != KitRead::kRead) {
    if (w_.ask) {
      w_.ask(std::string("Error opening the USB install instructions, unable to install.\n\n") +
                 std::strerror(error != 0 ? error : EINVAL),
             false);
    }
    return;
  }
  // The finder's reader: the kit installs where the finder showed it would.
  const std::string output = UsbOutputFolder(ParseKitFile(text, drive).output_path, w_.system_root, folder_);
  // A stick never names a folder of its own (nor of another stick) as the lane: what stands there
  // came with it.
  if (std::string problem = InstallFolderProblem(output, removable, drive); !problem.empty()) {
    Issue("ERROR. USB install refused: " + HtmlEscape(problem));
    return;
  }
  result->start_program = output + kStartProgramName;
  result->start_folder = ResolveFolder(output);
  Trace("USB install: start " + result->start_program);
}

i32 Install::FromServer() {
  head_office_ = (entry_.m_nFlags & kHeadOfficeFlag) != 0;
  retailer_ = RetailerNumber(entry_.m_strKnSystem);
  bound_ = DownloadBound{w_.net->download_cap};
  timestamp_ = InstallTimestamp(w_.now ? w_.now() : static_cast<std::time_t>(plat::WallClockSeconds()));
  i32 status = WriteControlFiles();

  // The site's list of files.
  const std::string list_url = UrlOf(kSiteListName);
  Progress("Fetching " + list_url);
  records::QornLibClient list;
  const bool listed = DownloadFile(*w_.net, list_url, entry_.m_strApiKey, entry_.m_strUser, entry_.m_strPass, "",
                                   &list, w_.dialog, &bound_) == kDownloadDone;

  std::vector<std::string> kit_names;
  (void)UnpackMakersKit(&kit_names, &status);

  // The site's own files.
  Progress("Downloading site specific files");
  if (listed) FetchSiteFiles(list, kit_names);
  return status;
}

void Install::WriteSecret(const std::string& leaf, const std::string& text) {
  if (plat::Status st = held_.WriteFile(leaf, text, kSecretMode); !st.ok()) {
    Trace("Problem, could not write " + folder_ + leaf + ": " + st.message());
  }
}

i32 Install::WriteControlFiles() {
  // The site control file.
  const std::string site_url = UrlOf(kSiteControlFile);
  Progress("Downloading " + site_url);
  const i32 status =
      Download(site_url, entry_.m_strApiKey, held_, kSiteControlFile) == kDownloadDone ? kStatusSiteControl : 0;
  std::string site_text = FileText(held_, kSiteControlFile);
  if (site_text.size() < kMinSiteControlBytes) {
    site_text = WithCrLf(BlankSiteControlText(timestamp_));
    WriteSecret(kSiteControlFile, site_text);
  }

  // The lane control file and the lane's settings: what the server sent, then our lines after it, each
  // time written whole as a new file.
  std::string lane_text;
  if (Download(UrlOf(kLaneControlDownload), entry_.m_strApiKey, held_, kLaneControlFile) == kDownloadDone) {
    lane_text = FileText(held_, kLaneControlFile);
  } else {
    lane_text = WithCrLf(BlankLaneControlText(timestamp_));
  }
  const LaneValues lane = Lane();
  std::vector<std::string> value_issues;
  lane_text += WithCrLf(LaneSettingsText(lane, timestamp_, &value_issues));
  if (!head_office_) {
    PresentSettings present = ScanPresentSettings(lane_text, ScanPresentSettings(site_text));
    lane_text += WithCrLf(StoreLaneText(lane, present, &value_issues));
  }
  WriteSecret(kLaneControlFile, lane_text);
  for (const std::string& text : value_issues) Issue(text);
  return status;
}

LaneValues Install::Lane() const {
  LaneValues lane;
  lane.host = entry_.m_strHost;
  lane.port = entry_.m_nPort;
  lane.retailer = retailer_;
  lane.api_key = entry_.m_strApiKey;
  lane.user = entry_.m_strUser;
  lane.password = entry_.m_strPass;
  lane.user_interface = entry_.m_nUserInterface;
  lane.head_office = head_office_;
  lane.head_office_host = w_.head_office_host;
  return lane;
}

bool Install::UnpackMakersKit(std::vector<std::string>* kit_names, i32* status) {
  // The API key goes only to the maker's own servers, with head-office lanes.
  Progress("Downloading " + w_.kit_url);
  if (DownloadFile(*w_.net, w_.kit_url, head_office_ ? entry_.m_strApiKey : std::string(), "", "", held_,
                   kKitArchiveName, w_.dialog, &bound_) != kDownloadDone) {
    return false;
  }
  if (w_.enter_folder) w_.enter_folder(folder_);
  Progress("Unpacking " + w_.kit_url);
  KitUnpackHooks hooks;
  hooks.trace = [this](const std::string& line) { Trace(line); };
  hooks.issue = [this](const std::string& text) {
    if (w_.issue) w_.issue(text);
  };
  hooks.written = [kit_names](const std::string& name) { kit_names->push_back(name); };
  const i32 n = UnpackKit(held_, kKitArchiveName, held_, hooks);
  Trace("Unzipped kit with " + std::to_string(n) + " files");
  *status = n | kStatusKitUnpacked;
  return true;
}

void Install::FetchSiteFiles(records::QornLibClient& list, const std::vector<std::string>& kit_names) {
  records::QornLibClient file;
  for (i32 index = 0; list.GetSubRecord("FILE", index, &file, kCopyEntry) != 0; ++index) {
    char buffer[kSiteFileNameBytes] = {};
    file.GetText(kSiteFileNameField, buffer, sizeof buffer, 0);
    FetchSiteFile(std::string(buffer, strnlen(buffer, sizeof buffer)), kit_names);
  }
}

void Install::FetchSiteFile(const std::string& raw, const std::vector<std::string>& kit_names) {
  SiteFileVerdict verdict = CheckSiteFile(raw, kit_names);
  if (verdict.action == SiteFileAction::kSkip) {
    if (!raw.empty()) Trace("Site file " + raw + " skipped: " + verdict.why);
    return;
  }
  // Its folder is entered (made when missing) part by part, never through a link nor into a folder
  // another user may write, and held while the file is written.
  plat::HeldFolder into;
  std::string leaf = verdict.name;
  if (verdict.action == SiteFileAction::kDownload) {
    const size_t slash = verdict.name.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : verdict.name.substr(0, slash);
    leaf = verdict.name.substr(slash == std::string::npos ? 0 : slash + 1);
    if (plat::Status st = held_.Sub(parent, true, &into); !st.ok()) {
      verdict.action = SiteFileAction::kRefuse;
      verdict.why = st.os_error() == ELOOP ? "a link on its way" : HtmlEscape(OneTraceLine(st.message()));
    }
  }
  if (verdict.action == SiteFileAction::kRefuse) {
    Issue("ERROR. Site file " + HtmlEscape(OneTraceLine(raw)) + " passed over: " + verdict.why);
    return;
  }
  const std::string url = UrlOf(verdict.name);
  Progress("Downloading site specific file " + url);
  Download(url, entry_.m_strApiKey, into, leaf);
}

void Install::CloseWizard(i32 status) {
  if ((status & (kStatusSiteControl | kStatusKitUnpacked)) == 0 || !w_.close_dialog) return;
  if (w_.dialog_open && !w_.dialog_open()) return;
  if ((w_.issue_count ? w_.issue_count() : 0) == 0) {
    Trace("Sending Close to dialog");
    w_.close_dialog();
  } else if (w_.ask && w_.ask("There were unexpected errors, the installation may not have worked.\n\n"
                              "Press OK to continue regardless",
                              true)) {
    Trace("Sending Close to dialog, after user said continue ignoring errors");
    w_.close_dialog();
  }
}

}  // namespace

InstallResult RunInstall(WorkPos& entry, InstallWork& w) { return Install(entry, w).Run(); }

}  // namespace lw::launcher
