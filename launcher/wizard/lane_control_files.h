// What an install writes into the lane's control files, and the names and URLs of its downloads. Pure
// text: the install worker does the files and the network.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace lw::launcher {

inline constexpr char kSiteControlFile[] = "lumo_all.ctl";
inline constexpr char kLaneControlFile[] = "lumo.ctl";
inline constexpr char kLaneControlDownload[] = "lumo_blank.ctl";
inline constexpr char kSiteListName[] = "listall";
inline constexpr char kKitArchiveName[] = "devsorvel.zip";
inline constexpr char kStartProgramName[] = "Sorvel.exe";

// "05-Feb-2021 10:49:39" in local time, English month names whatever the locale.
std::string InstallTimestamp(std::time_t when);

// The files written when the server gives none (LF here; WriteControlText stores CR LF).
std::string BlankSiteControlText(const std::string& timestamp);
std::string BlankLaneControlText(const std::string& timestamp);

// The retailer number without the "_" the register request puts before it.
std::string RetailerNumber(const std::string& kn_system);

// What the lane settings are made of.
struct LaneValues {
  std::string host;
  i64 port = 0;
  std::string retailer;  // the number, no "_"
  std::string api_key;
  std::string user;
  std::string password;
  i64 user_interface = 0;
  bool head_office = false;  // the lane came through the head-office login
  std::string head_office_host;
};

// The lines appended to lumo.ctl for every server lane (LF-separated). A value holding CR, LF or NUL
// would add lines of its own choosing, and in the database path "(", ")" or ";" would add clauses of its
// own: such a line is left out and "ERROR. Invalid value for <setting>" goes to `issues`.
std::string LaneSettingsText(const LaneValues& lane, const std::string& timestamp, std::vector<std::string>* issues);

// Which of the store-lane settings a control file's text already sets (LF or CR LF lines).
struct PresentSettings {
  bool database = false;
  bool retailer = false;
  bool user_interface = false;
  bool head_office = false;
};
PresentSettings ScanPresentSettings(std::string_view text, PresentSettings so_far = {});

// The store-lane lines for the settings that are not present yet.
std::string StoreLaneText(const LaneValues& lane, const PresentSettings& present, std::vector<std::string>* issues);

// Text with every LF stored as CR LF (a CR LF already there is kept).
std::string WithCrLf(std::string_view text);

// The install-file URL of `name`; path segments of the name are percent-encoded.
std::string InstallFileUrl(const std::string& scheme, const std::string& host, i64 port, const std::string& retailer,
                           i64 install_id, const std::string& name);

// What becomes of a name of the site's file list. Names that are no file below the install folder
// (empty, absolute, a drive, a ".." part, a folder) and the lane's control files, which the install
// writes itself, are skipped quietly; names that would replace the launcher's settings or trust files,
// plant input for the next start's update step, replace a file the kit brought, or hold control
// characters are refused, and the page hears of it.
enum class SiteFileAction { kDownload, kSkip, kRefuse };
struct SiteFileVerdict {
  SiteFileAction action = SiteFileAction::kSkip;
  std::string name;  // kDownload: the name to fetch and write, normalised ("a/b")
  std::string why;   // kSkip, kRefuse: the reason, for the trace or the page
};
// `kit_names`: the kit's entries as written (normalised).
SiteFileVerdict CheckSiteFile(std::string_view raw, const std::vector<std::string>& kit_names);

// The install folder with its final "/" (appended to `*folder` too); `system_root` + "/Tavelin/Pos/"
// when it is empty.
std::string DefaultInstallFolder(std::string* folder, const std::string& system_root);

// The "outputpath" value of a USB kit's instruction file (kit_file.h reads it) as a folder of ours with its final "/": "\" read as "/", a leading drive stands for
// `system_root`; empty: `default_folder`.
std::string UsbOutputFolder(const std::string& value, const std::string& system_root, const std::string& default_folder);

}  // namespace lw::launcher
