// The install wizard's dialog and the protocol with its page: the launcher calls the page's script
// functions with one JSON text, the page answers through the text they return. Worker threads never
// touch the page: they queue call and reply texts under the dialog's lock and post WM_APP+1/+2; the
// user-interface thread runs the calls one at a time, reads the answers and starts one page request per
// new answer.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/wizard/server_request.h"
#include "platform/page_dialog.h"
#include "platform/ui.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::launcher {

// What the wizard leaves in the application: the chosen entry (-1 while none is chosen or installing)
// and the folder to install into. The install worker sets the index back to -1 when it ends.
struct InstallChoice {
  std::atomic<i32> m_nInstallIndex{-1};
  std::string m_strInstallFolder;  // written on the user-interface thread before the request starts
};

// Starts the page-request worker for a request; the worker owns it from then on.
using RequestStarter = std::function<void(std::unique_ptr<ServerRequest>)>;

inline constexpr u32 kMsgRunPageCall = plat::WM_APP + 1;
inline constexpr u32 kMsgPostReplies = plat::WM_APP + 2;
// A worker waits for a message box that the user-interface thread is to show.
inline constexpr u32 kMsgServeBoxes = plat::WM_APP + 4;
inline constexpr u32 kCmdExitSystem = 32771;
inline constexpr u32 kCmdShowAccounts = 32772;

class DlgAcco : public plat::PageDialogClient {
 public:
  // Must be made on the user-interface thread (its messages go to that thread's queue).
  DlgAcco(InstallChoice* choice, RequestStarter start_request);
  ~DlgAcco() override;
  DlgAcco(const DlgAcco&) = delete;
  DlgAcco& operator=(const DlgAcco&) = delete;

  // Set by the owner before the dialog runs.
  plat::PageRequest m_request;  // m_strUrl, m_strTitle, m_arrHtmlParts, the trusted origin
  i32 m_nCloseValue = 0;
  // Shows the boxes workers wait for (user-interface thread); empty: none are shown while it runs.
  std::function<void()> m_serveBoxes;

  // Any thread. Bit 0: make `call` the current call (starting timer 1 at 1000 ms when bit 1 is clear
  // and there was none), else queue it once. Bit 1: neither timer nor WM_APP+1 (before the window).
  void QueuePageCall(const std::string& call, i32 flags);
  // Any thread. Records an install problem and tells the page through the dialog the wizard pointer
  // names (nothing when none).
  void AddIssue(const std::string& issue);
  size_t IssueCount();
  // Any thread. A worker's result as JSON for "PgmScan"; dropped when a newer request has been made.
  void QueueReply(const ServerRequest& request, records::QornLibClient* result);
  // After the modal loop: no more posts (late workers' texts are kept but not announced).
  void MarkEnded();
  // Any thread. False once the modal loop has ended.
  bool IsOpen();
  // Any thread. Closes the window as its close box would (nothing once the loop has ended).
  void PostClose();
  // The install worker, on its thread. While an install runs, the user's close waits for its end, so
  // that the page goes on showing it: the window stays, says so, and closes once the install has ended
  // (InstallEnded), or when the install itself closes it (InstallEnded with `close`).
  void InstallStarted();
  void InstallEnded(bool close);
  // Any thread. Asks the user-interface thread to show the boxes workers wait for.
  void PostServeBoxes();

  // plat::PageDialogClient
  const plat::PageRequest& Request() const override { return m_request; }
  uintptr_t Handle() const override { return handle_; }
  void OnInitDialog(plat::PageWindow* window) override;
  void OnMessage(const plat::Message& msg) override;
  void OnDestroy() override;
  void SetCloseValue(i32 value) override { m_nCloseValue = value; }
  bool OnCloseRequest() override;

  // The command that ends the dialog with 1.
  void OnExitSystem();

 private:
  friend class DlgAccoTestAccess;  // the tests' access to the queues (launcher/testing)

  enum class Op { kRunPageCall, kPostReplies };
  void Post(u32 message, uintptr_t wparam = 0);
  void Enqueue(Op op);
  void Pump();
  void Finish();
  void RunPageCall();
  void PostReplies();
  // Waits for a document up to `waits` times 100 ms, then calls `next` with whether one is there.
  void WaitForDocument(i32 waits, std::function<void(bool)> next);
  void CallPageFunction(const std::string& name, const std::string& argument);
  void ParsePageReply(const std::string& answer);
  void FindDir();
  void QueueReplyJson(std::string json);

  InstallChoice* choice_;
  RequestStarter start_request_;
  plat::MessageQueue* ui_queue_;
  uintptr_t handle_;
  plat::PageWindow* window_ = nullptr;

  std::mutex m_semQueue;  // guards the four below, ended_, installing_ and close_waiting_
  std::deque<std::string> m_arrCalls;
  std::string m_strCurrentCall;
  std::deque<std::string> m_arrReplies;
  std::vector<std::string> m_arrIssues;
  bool ended_ = false;
  bool installing_ = false;     // an install worker runs
  bool close_waiting_ = false;  // the user closed while it ran

  std::string m_strLastReply;
  // One page operation at a time (script calls are asynchronous here).
  std::deque<Op> pending_;
  bool busy_ = false;
  bool pumping_ = false;
};

// Runs `fn` on the dialog the wizard pointer names, holding it against the dialog's destruction; false
// (and nothing run) when there is none.
bool WithWizard(const std::function<void(DlgAcco&)>& fn);

// Process-wide: page calls run so far, and the number of the latest page request.
extern std::atomic<i32> g_nPageCalls;
extern std::atomic<i32> g_nLastRequestId;

// The JSON text "PgmScan" receives for a record (the "data" wrapper, field 220 raw JSON).
std::string ReplyJson(records::QornLibClient* record);

}  // namespace lw::launcher
