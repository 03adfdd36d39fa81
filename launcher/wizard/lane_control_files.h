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
inline constexpr char kKitFileName[] = "devsorvel.zip";
inline constexpr char kStartProgramName[] = "Sorvel.exe";
inline constexpr char kUsbInstructionFile[] = "TavelinInstall.txt";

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
// would add lines of its own choosing: its line is left out and "ERROR. Invalid value for <setting>"
// goes to `issues`.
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

// Why a site-list name may not be downloaded (empty when it may). "\" is read as "/" in `*name`.
// Refused: empty, absolute, drive prefix, "..", the control files, the launcher's settings and trust
// root, and names of files the kit brought.
std::string SiteFileProblem(std::string* name, const std::vector<std::string>& kit_names);

// The install folder with its final "/" (appended to `*folder` too); `system_root` + "/Tavelin/Pos/"
// when it is empty.
std::string DefaultInstallFolder(std::string* folder, const std::string& system_root);

// The "outputpath" value of a USB kit's instruction text (empty when none).
std::string UsbOutputPath(std::string_view instructions);
// That value as a folder of ours with its final "/": "\" read as "/", a leading drive stands for
// `system_root`; empty: `default_folder`.
std::string UsbOutputFolder(const std::string& value, const std::string& system_root, const std::string& default_folder);

}  // namespace lw::launcher
