// How the tests reach inside the launcher libraries: the settings and trust they read, the faults of the
// update's file steps, and the queues of the account dialog. The functions of the `testing` namespace
// are defined in the library they belong to (nothing of the product calls them); the class is a friend
// of the dialog.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/base/machine_trust.h"
#include "launcher/base/settings.h"
#include "launcher/wizard/dlg_acco.h"

namespace lw::launcher {
namespace testing {

// The settings GetSettings() returns until reset with nullptr. Not thread-safe.
void SetSettings(const Settings* settings);
// The trust GetMachineTrust() returns until reset with nullptr. Not thread-safe.
void SetMachineTrust(const MachineTrust* trust);
// Replaces the signature check of update sources (empty: the real one).
void SetSourceTrust(std::function<bool(int fd, const std::string& shownPath)> check);
// An OS error code (ENOSPC, ...) that the byte copy for this target fails with; 0 for none.
void SetCopyFault(std::function<int(const std::string& target)> hook);
// Called after the temporary copy is complete and before it is renamed over the target; returning false
// makes the replacement fail there, as a crash at that point would. nullptr removes it.
void SetReplaceFault(std::function<bool(const std::string& target)> hook);

}  // namespace testing

// What the account dialog's queues hold.
class DlgAccoTestAccess {
 public:
  static std::string CurrentCall(DlgAcco& dialog) {
    std::lock_guard<std::mutex> lock(dialog.m_semQueue);
    return dialog.m_strCurrentCall;
  }
  static size_t QueuedCalls(DlgAcco& dialog) {
    std::lock_guard<std::mutex> lock(dialog.m_semQueue);
    return dialog.m_arrCalls.size();
  }
  static const std::string& LastReply(const DlgAcco& dialog) { return dialog.m_strLastReply; }
  static std::vector<std::string> QueuedReplies(DlgAcco& dialog) {
    std::lock_guard<std::mutex> lock(dialog.m_semQueue);
    return {dialog.m_arrReplies.begin(), dialog.m_arrReplies.end()};
  }
  static std::vector<std::string> Issues(DlgAcco& dialog) {
    std::lock_guard<std::mutex> lock(dialog.m_semQueue);
    return dialog.m_arrIssues;
  }
};

}  // namespace lw::launcher
