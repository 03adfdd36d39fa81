// The places the wizard can install from, as the finders find them, and the list the page picks from
// by position.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::launcher {

inline constexpr i32 kPosNotAvailable = 1;
inline constexpr i32 kPosUsbKit = 2;
inline constexpr i32 kPosNetwork = 3;
inline constexpr i32 kPosDns = 4;
inline constexpr i32 kPosFolder = 5;

struct WorkPos {
  // Atomic: the feeder marks a kit that was taken out while workers may read the entry.
  std::atomic<i32> m_nKind{0};
  std::string m_szDrive;  // the kit's drive root (a mount point)
  std::string m_strName;
  i32 m_nInstallId = -1;
  std::string m_strKeyPath;
  std::string m_strKitPath;
  std::string m_strFolder;
  i32 m_nUserInterface = 0;
  std::string m_strAddress;
  std::string m_strScheme;
  std::string m_strHost;
  std::string m_strUser;
  std::string m_strPass;
  i32 m_nPort = 0;
  char m_szPassword[50] = {};
  std::string m_strKnSystem;
  std::string m_strApiKey;
  i32 m_nFlags = 0;
  std::string m_strDownloadUrl;
};

// The found list: positions are what the page sees as "Index". Entries are appended or replaced in
// place and never freed while the process runs, so a position stays valid and a worker's pointer stays
// usable.
struct FoundList {
  FoundList() = default;
  FoundList(const FoundList&) = delete;
  FoundList& operator=(const FoundList&) = delete;
  // Only lists made for a while (tests) are ever destroyed; the process's list never is.
  ~FoundList();

  std::mutex m_semFound;
  std::vector<WorkPos*> m_arrFound;
  // Entries that were replaced: kept (and reachable) for the workers that may still hold them.
  std::vector<WorkPos*> m_arrReplaced;

  // Takes `entry`: replaces the first listed entry equal in host, kind, port, name, key path, folder
  // and drive (the replaced one is kept alive), else appends. Returns the position.
  size_t AddFoundPos(WorkPos* entry);
};

// The process's found list (made on first use, never freed: finder threads outlive the application).
FoundList& TheFoundList();

// The DNS scan's lock and done flag (the feeder takes the lock before the found list's).
struct DnsScanState {
  std::mutex g_semDnsScan;
  std::atomic<bool> g_bDnsScanDone{false};
};
DnsScanState& TheDnsScanState();

}  // namespace lw::launcher
