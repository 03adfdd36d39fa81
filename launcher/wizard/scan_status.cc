/*
 * Polls what the scans have found and turns it into a JSON status call for the wizard page.
 * ScanStatusThread drives it: after a first wait it builds the text through ScanStatusText in each
 * pass, compares it with the last one sent and queues it on a difference, until the stop token
 * ends the loop. ScanStatusText reads the DNS state and the found list under their locks, and
 * groups entries by kind through Group and AppendEntry.
 */
#include "launcher/wizard/scan_status.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "launcher/wizard/dlg_acco.h"
#include "launcher/wizard/json_escape.h"
#include "platform/clock.h"

namespace lw::launcher {

namespace {

std::string NameOf(const WorkPos& p) { return p.m_strName.empty() ? p.m_strAddress : p.m_strName; }

void AppendEntry(std::string* list, const std::string& body) {
  if (!list->empty()) list->push_back(',');
  *list += body;
}

std::string ServerEntry(const WorkPos& p, size_t i) {
  // The password array may be full with no zero at its end, so the length is bounded by its size.
  size_t n = strnlen(p.m_szPassword, sizeof p.m_szPassword);
  return "{\"Name\": \"" + JsonEscape(NameOf(p)) + "\", \"Index\": " + std::to_string(i) + ", \"Password\": \"" +
         JsonEscape(std::string_view(p.m_szPassword, n)) + "\"}";
}

std::string Group(const char* name, const std::string& entries, const char* none) {
  if (entries.empty()) return std::string(", \"") + name + "\": { \"Text\": \"" + none + "\" }";
  return std::string(", \"") + name + "\": { \"Text\": \"Found\", \"Pos\": [ " + entries + " ] }";
}

}  // namespace

std::string ScanStatusText(const FeederSources& s) {
  std::string dns, folders, network, usb;
  {
    // Lock order: the DNS state first, the found list inside it. This block must close before the
    // list is locked again below, as a std::mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> dns_lock(s.dns->g_semDnsScan);
    if (s.dns->g_bDnsScanDone) {
      std::string entries;
      std::lock_guard<std::mutex> lock(s.found->m_semFound);
      for (size_t i = 0; i < s.found->m_arrFound.size(); ++i) {
        const WorkPos& p = *s.found->m_arrFound[i];
        if (p.m_nKind == kPosDns) AppendEntry(&entries, ServerEntry(p, i));
      }
      dns = Group("DNS", entries, "Not present");
    }
  }
  // Read once, so that the folder and USB groups of one text agree; a count of -1 also means
  // finished.
  bool folders_done = s.folder_count->load() != 0;
  std::lock_guard<std::mutex> lock(s.found->m_semFound);
  const auto& list = s.found->m_arrFound;
  if (folders_done) {
    std::string entries;
    for (size_t i = 0; i < list.size(); ++i) {
      const WorkPos& p = *list[i];
      if (p.m_nKind != kPosFolder) continue;
      AppendEntry(&entries, "{\"Name\": \"" + JsonEscape(NameOf(p)) + "\", \"Index\": " + std::to_string(i) +
                                ", \"Path\": \"" + JsonEscape(p.m_strFolder) + "\"}");
    }
    folders = Group("FOLDERS", entries, "Not Found");
  }
  {
    std::string entries;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i]->m_nKind == kPosNetwork) AppendEntry(&entries, ServerEntry(*list[i], i));
    }
    network = Group("NETWORK", entries, "Monitoring Network");
  }
  if (folders_done) {
    std::string entries;
    for (size_t i = 0; i < list.size(); ++i) {
      WorkPos& p = *list[i];
      if (p.m_nKind != kPosUsbKit) continue;
      // Called with the found list locked, so the callback must not lock it itself.
      if (!s.is_removable(p.m_szDrive)) {
        p.m_nKind = kPosNotAvailable;  // the kit was taken out: shown nowhere from now on
        continue;
      }
      std::string name = p.m_strName.empty() ? std::string("USB Install Kit") : p.m_strName;
      AppendEntry(&entries, "{\"Name\": \"" + JsonEscape(name) + "\", \"Index\": " + std::to_string(i) + "}");
    }
    usb = Group("USB", entries, "Not found<br><Small>Insert USB key if available</small>");
  }
  return "PgmCall|{ \"Text\":\"Scanning\"" + dns + folders + network + usb + "}";
}

i32 ScanStatusThread(DlgAcco* dialog, const FeederSources& sources, std::stop_token stop) {
  if (dialog == nullptr) return 0;
  // Declared before the stop callback, so they are destroyed after it and it cannot touch them
  // once gone.
  std::mutex mu;
  std::condition_variable cv;
  // A stop request wakes the pause at once.
  std::stop_callback wake(stop, [&] {
    // Without the lock a stop could fall between the predicate check and the sleep, and its
    // wake-up would be lost.
    std::lock_guard<std::mutex> hold(mu);
    cv.notify_all();
  });
  auto wait = [&](i32 ms) {
    std::unique_lock<std::mutex> lock(mu);
    plat::WaitFor(cv, lock, static_cast<u32>(ms < 0 ? 0 : ms), [&] { return stop.stop_requested(); });
    return !stop.stop_requested();
  };
  if (!wait(sources.first_wait_ms)) return 0;
  dialog->QueuePageCall("PgmCall|{ \"Text\":\"Getting Ready\"}", 0);
  std::string last;
  while (!stop.stop_requested()) {
    std::string text = ScanStatusText(sources);
    if (text != last) {
      dialog->QueuePageCall(text, 1);
      last = std::move(text);
    }
    if (!wait(sources.pass_ms)) break;
  }
  return 0;
}

}  // namespace lw::launcher
