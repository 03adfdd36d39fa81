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
#include "platform/unique_fd.h"
#include "records/client/qorn_lib_client.h"

namespace lw::launcher {

namespace {

constexpr size_t kMaxControlFileBytes = 4u << 20;

// Up to `limit` bytes of a regular file, not through a link; false when it cannot be read.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* out, int* error) {
  plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = fd.valid() ? EINVAL : errno;
    return false;
  }
  out->clear();
  char buffer[8192];
  while (out->size() < limit) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      return false;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  if (out->size() > limit) out->resize(limit);
  return true;
}

// Writes (or appends) owner-only, never through a link.
bool WriteOwnerOnly(const std::string& path, const std::string& text, bool append) {
  plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                           0600));
  if (!fd.valid()) return false;
  (void)::fchmod(fd.Get(), 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd.Close();
}

// Whether the folders along `name` below `folder` are folders of their own, not links that lead
// elsewhere (a part that does not exist yet is made by the download).
bool StaysInside(const std::string& folder, const std::string& name) {
  std::string path = folder;
  size_t start = 0;
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', start)) {
    path += name.substr(start, slash - start);
    start = slash + 1;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
    path += '/';
  }
  return true;
}

std::string FileText(const std::string& path) {
  std::string text;
  int error = 0;
  if (!ReadSmallFile(path, kMaxControlFileBytes, &text, &error)) return {};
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
  MakeFolders(folder);
  const bool head_office = (entry.m_nFlags & 2) != 0;
  const std::string retailer = RetailerNumber(entry.m_strKnSystem);
  auto url_of = [&](const std::string& name) {
    return InstallFileUrl(entry.m_strScheme, entry.m_strHost, entry.m_nPort, retailer, entry.m_nInstallId, name);
  };
  // Every file of the install draws on one allowance.
  DownloadBound bound{net.download_cap};
  auto download = [&](const std::string& url, const std::string& key, const std::string& local,
                      records::QornLibClient* record) {
    return DownloadFile(net, url, key, entry.m_strUser, entry.m_strPass, local, record, w.dialog, &bound);
  };
  const std::string timestamp = InstallTimestamp(w.now ? w.now() : std::time(nullptr));

  // The site control file.
  const std::string site_file = folder + kSiteControlFile;
  const std::string site_url = url_of(kSiteControlFile);
  progress("Downloading " + site_url);
  i32 status = download(site_url, entry.m_strApiKey, site_file, nullptr) == kDownloadDone ? 1 : 0;
  std::string site_text = FileText(site_file);
  if (site_text.size() < 3) {
    site_text = WithCrLf(BlankSiteControlText(timestamp));
    if (!WriteOwnerOnly(site_file, site_text, false)) trace("Problem, could not write " + site_file);
  }

  // The lane control file and the lane's settings.
  const std::string lane_file = folder + kLaneControlFile;
  if (download(url_of(kLaneControlDownload), entry.m_strApiKey, lane_file, nullptr) != kDownloadDone) {
    if (!WriteOwnerOnly(lane_file, WithCrLf(BlankLaneControlText(timestamp)), false)) {
      trace("Problem, could not write " + lane_file);
    }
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
  std::string lane_lines = LaneSettingsText(lane, timestamp, &value_issues);
  if (!WriteOwnerOnly(lane_file, WithCrLf(lane_lines), true)) trace("Problem, could not write " + lane_file);
  if (!head_office) {
    PresentSettings present = ScanPresentSettings(FileText(lane_file), ScanPresentSettings(site_text));
    std::string store_lines = StoreLaneText(lane, present, &value_issues);
    if (!store_lines.empty() && !WriteOwnerOnly(lane_file, WithCrLf(store_lines), true)) {
      trace("Problem, could not write " + lane_file);
    }
  }
  for (const std::string& text : value_issues) issue(text);

  // The site's list of files.
  const std::string list_url = url_of(kSiteListName);
  progress("Fetching " + list_url);
  records::QornLibClient list;
  const bool listed = download(list_url, entry.m_strApiKey, "", &list) == kDownloadDone;

  // The maker's kit. The API key goes only to the maker's own servers, with head-office lanes.
  std::vector<std::string> kit_names;
  const std::string kit_file = folder + kKitArchiveName;
  progress("Downloading " + w.kit_url);
  if (DownloadFile(net, w.kit_url, head_office ? entry.m_strApiKey : std::string(), "", "", kit_file, nullptr,
                   w.dialog, &bound) == kDownloadDone) {
    if (w.enter_folder) w.enter_folder(folder);
    progress("Unpacking " + w.kit_url);
    KitUnpackHooks hooks;
    hooks.trace = trace;
    hooks.issue = [&](const std::string& text) {
      if (w.issue) w.issue(text);
    };
    hooks.written = [&](const std::string& name) { kit_names.push_back(name); };
    i32 n = UnpackKit(kit_file, folder, hooks);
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
      if (verdict.action == SiteFileAction::kDownload && !StaysInside(folder, verdict.name)) {
        verdict.action = SiteFileAction::kRefuse;
        verdict.why = "a link on its way";
      }
      if (verdict.action == SiteFileAction::kRefuse) {
        issue("ERROR. Site file " + HtmlEscape(OneTraceLine(raw)) + " passed over: " + verdict.why);
        continue;
      }
      const std::string& name = verdict.name;
      const std::string url = url_of(name);
      progress("Downloading site specific file " + url);
      download(url, entry.m_strApiKey, folder + name, nullptr);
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
