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

std::string FileText(const plat::HeldFolder& folder, const std::string& leaf) {
  std::string text;
  if (!folder.ReadFile(leaf, kMaxControlFileBytes, &text).ok()) return {};
  return text;
}

}  // namespace

InstallResult RunInstall(WorkPos& entry, InstallWork& w) {
  InstallResult result;
  // Lines here may carry names from the server or the kit: one line each, whatever they hold.
  auto trace = [&](const std::string& line) {
    if (w.net != nullptr && w.net->trace) w.net->trace(OneTraceLine(line));
  };
  auto progress = [&](const std::string& text) {
    if (w.progress) w.progress(text);
  };
  auto issue = [&](const std::string& text) {
    trace(text);
    if (w.issue) w.issue(text);
  };
  const std::string folder = DefaultInstallFolder(&w.install_folder, w.system_root);
  result.install_folder = w.install_folder;
  const i32 kind = entry.m_nKind.load();
  const std::vector<std::string> removable = w.removable_roots ? w.removable_roots() : std::vector<std::string>();

  if (kind == kPosUsbKit) {
    std::string drive = entry.m_szDrive;
    if (!drive.empty() && drive.back() != '/') drive += '/';
    std::string text;
    int error = 0;
    if (ReadKitFile(drive, &text, &error) != KitRead::kRead) {
      if (w.ask) {
        w.ask(std::string("Error opening the USB install instructions, unable to install.\n\n") +
                  std::strerror(error != 0 ? error : EINVAL),
              false);
      }
      return result;
    }
    // The finder's reader: the kit installs where the finder showed it would.
    const std::string output = UsbOutputFolder(ParseKitFile(text, drive).output_path, w.system_root, folder);
    // A stick never names a folder of its own (nor of another stick) as the lane: what stands there
    // came with it.
    if (std::string problem = InstallFolderProblem(output, removable, drive); !problem.empty()) {
      issue("ERROR. USB install refused: " + HtmlEscape(problem));
      return result;
    }
    result.start_program = output + kStartProgramName;
    result.start_folder = ResolveFolder(output);
    trace("USB install: start " + result.start_program);
    return result;
  }
  if (kind != kPosNetwork && kind != kPosDns) return result;
  // Entries that did not come from a lane list have no install id or address to fetch from.
  if (entry.m_nInstallId < 0 || entry.m_strScheme.empty() || entry.m_strHost.empty()) {
    issue("ERROR. " + HtmlEscape(entry.m_strName) + " is not a lane that can be installed");
    return result;
  }
  if (std::string problem = InstallFolderProblem(folder, removable, ""); !problem.empty()) {
    issue("ERROR. Install folder refused: " + HtmlEscape(problem));
    return result;
  }
  const InstallNet& net = *w.net;
  // The folder is opened once and everything of the install goes through it: nobody but root or this
  // user may put anything in it, nor in any folder below it.
  plat::HeldFolder held;
  if (plat::Status st = plat::HeldFolder::Open(folder, true, &held); !st.ok()) {
    issue("ERROR. Install folder refused: " + HtmlEscape(OneTraceLine(st.message())));
    return result;
  }
  auto write_secret = [&](const std::string& leaf, const std::string& text) {
    if (plat::Status st = held.WriteFile(leaf, text, kSecretMode); !st.ok()) {
      trace("Problem, could not write " + folder + leaf + ": " + st.message());
    }
  };
  const bool head_office = (entry.m_nFlags & 2) != 0;
  const std::string retailer = RetailerNumber(entry.m_strKnSystem);
  auto url_of = [&](const std::string& name) {
    return InstallFileUrl(entry.m_strScheme, entry.m_strHost, entry.m_nPort, retailer, entry.m_nInstallId, name);
  };
  // Every file of the install draws on one allowance.
  DownloadBound bound{net.download_cap};
  auto download = [&](const std::string& url, const std::string& key, const plat::HeldFolder& into,
                      const std::string& leaf) {
    return DownloadFile(net, url, key, entry.m_strUser, entry.m_strPass, into, leaf, w.dialog, &bound);
  };
  const std::string timestamp = InstallTimestamp(w.now ? w.now() : static_cast<std::time_t>(plat::WallClockSeconds()));

  // The site control file.
  const std::string site_url = url_of(kSiteControlFile);
  progress("Downloading " + site_url);
  i32 status = download(site_url, entry.m_strApiKey, held, kSiteControlFile) == kDownloadDone ? 1 : 0;
  std::string site_text = FileText(held, kSiteControlFile);
  if (site_text.size() < 3) {
    site_text = WithCrLf(BlankSiteControlText(timestamp));
    write_secret(kSiteControlFile, site_text);
  }

  // The lane control file and the lane's settings: what the server sent, then our lines after it, each
  // time written whole as a new file.
  std::string lane_text;
  if (download(url_of(kLaneControlDownload), entry.m_strApiKey, held, kLaneControlFile) == kDownloadDone) {
    lane_text = FileText(held, kLaneControlFile);
  } else {
    lane_text = WithCrLf(BlankLaneControlText(timestamp));
  }
  LaneValues lane;
  lane.host = entry.m_strHost;
  lane.port = entry.m_nPort;
  lane.retailer = retailer;
  lane.api_key = entry.m_strApiKey;
  lane.user = entry.m_strUser;
  lane.password = entry.m_strPass;
  lane.user_interface = entry.m_nUserInterface;
  lane.head_office = head_office;
  lane.head_office_host = w.head_office_host;
  std::vector<std::string> value_issues;
  lane_text += WithCrLf(LaneSettingsText(lane, timestamp, &value_issues));
  if (!head_office) {
    PresentSettings present = ScanPresentSettings(lane_text, ScanPresentSettings(site_text));
    lane_text += WithCrLf(StoreLaneText(lane, present, &value_issues));
  }
  write_secret(kLaneControlFile, lane_text);
  for (const std::string& text : value_issues) issue(text);

  // The site's list of files.
  const std::string list_url = url_of(kSiteListName);
  progress("Fetching " + list_url);
  records::QornLibClient list;
  const bool listed =
      DownloadFile(net, list_url, entry.m_strApiKey, entry.m_strUser, entry.m_strPass, "", &list, w.dialog, &bound) ==
      kDownloadDone;

  // The maker's kit. The API key goes only to the maker's own servers, with head-office lanes.
  std::vector<std::string> kit_names;
  progress("Downloading " + w.kit_url);
  if (DownloadFile(net, w.kit_url, head_office ? entry.m_strApiKey : std::string(), "", "", held, kKitArchiveName,
                   w.dialog, &bound) == kDownloadDone) {
    if (w.enter_folder) w.enter_folder(folder);
    progress("Unpacking " + w.kit_url);
    KitUnpackHooks hooks;
    hooks.trace = trace;
    hooks.issue = [&](const std::string& text) {
      if (w.issue) w.issue(text);
    };
    hooks.written = [&](const std::string& name) { kit_names.push_back(name); };
    i32 n = UnpackKit(held, kKitArchiveName, held, hooks);
    trace("Unzipped kit with " + std::to_string(n) + " files");
    status = n | 2;
  }

  // The site's own files.
  progress("Downloading site specific files");
  if (listed) {
    records::QornLibClient file;
    for (i32 index = 0; list.GetSubRecord("FILE", index, &file, 1) != 0; ++index) {
      char buffer[200] = {};
      file.GetText(110, buffer, sizeof buffer, 0);
      const std::string raw(buffer, strnlen(buffer, sizeof buffer));
      SiteFileVerdict verdict = CheckSiteFile(raw, kit_names);
      if (verdict.action == SiteFileAction::kSkip) {
        if (!raw.empty()) trace("Site file " + raw + " skipped: " + verdict.why);
        continue;
      }
      // Its folder is entered (made when missing) part by part, never through a link nor into a folder
      // another user may write, and held while the file is written.
      plat::HeldFolder into;
      std::string leaf = verdict.name;
      if (verdict.action == SiteFileAction::kDownload) {
        const size_t slash = verdict.name.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : verdict.name.substr(0, slash);
        leaf = verdict.name.substr(slash == std::string::npos ? 0 : slash + 1);
        if (plat::Status st = held.Sub(parent, true, &into); !st.ok()) {
          verdict.action = SiteFileAction::kRefuse;
          verdict.why = st.os_error() == ELOOP ? "a link on its way" : HtmlEscape(OneTraceLine(st.message()));
        }
      }
      if (verdict.action == SiteFileAction::kRefuse) {
        issue("ERROR. Site file " + HtmlEscape(OneTraceLine(raw)) + " passed over: " + verdict.why);
        continue;
      }
      const std::string& name = verdict.name;
      const std::string url = url_of(name);
      progress("Downloading site specific file " + url);
      download(url, entry.m_strApiKey, into, leaf);
    }
  }

  result.start_program = folder + kStartProgramName;
  result.start_folder = ResolveFolder(folder);
  result.status = status;
  progress("Completed Install.  Status=" + std::to_string(status));
  // Only a wizard that is still open is closed, or asks: one the user closed has nothing to keep open.
  if ((status & 3) != 0 && w.close_dialog && (!w.dialog_open || w.dialog_open())) {
    if ((w.issue_count ? w.issue_count() : 0) == 0) {
      trace("Sending Close to dialog");
      w.close_dialog();
    } else if (w.ask && w.ask("There were unexpected errors, the installation may not have worked.\n\n"
                              "Press OK to continue regardless",
                              true)) {
      trace("Sending Close to dialog, after user said continue ignoring errors");
      w.close_dialog();
    }
  }
  return result;
}

}  // namespace lw::launcher
