/*
 * Runs the launcher's side of the wizard page protocol. Calls from workers store text under
 * m_semQueue and post a message; on the user-interface thread OnMessage turns messages and timer
 * ticks into pending operations, and Pump runs one until Finish frees the next. A new answer from
 * the page goes to ParsePageReply, which may start a request, and the worker's result returns
 * through QueueReply as JSON for "PgmScan". WithWizard and the destructor share a lock, so another
 * thread cannot destroy the dialog while a function runs on it.
 */
#include "launcher/wizard/dlg_acco.h"

#include <utility>

#include "launcher/wizard/json_escape.h"
#include "launcher/wizard/page_answer.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/json_render.h"

namespace lw::launcher {

std::atomic<i32> g_nPageCalls{0};
std::atomic<i32> g_nLastRequestId{0};

namespace {

// The wizard pointer and the lock that keeps a worker's queue operation and the dialog's destruction
// apart. Recursive: AddIssue, itself run through the pointer, reaches the page through it again.
std::recursive_mutex& WizardLock() {
  // Allocated and not freed, so a worker can still lock it while the process destroys its static
  // objects.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}
DlgAcco* g_pWizardDlg = nullptr;

// Timer 1 started from a worker: the period travels to the user-interface thread in wParam.
constexpr u32 kMsgStartTimer = plat::WM_APP + 3;

// Counted in steps of kWaitStepMs: the first page call waits up to 100 ms for a document, later
// ones 400 ms, and a reply 10 seconds.
constexpr i32 kFirstCallWaits = 1;
constexpr i32 kCallWaits = 4;
constexpr i32 kFunctionWaits = 100;
constexpr i32 kWaitStepMs = 100;

}  // namespace

bool WithWizard(const std::function<void(DlgAcco&)>& fn) {
  std::lock_guard<std::recursive_mutex> lock(WizardLock());
  if (g_pWizardDlg == nullptr) return false;
  fn(*g_pWizardDlg);
  return true;
}

std::string ReplyJson(records::QornLibClient* record) {
  records::QornLibClient options;
  options.StartRecord("DATS");
  options.AddLong(records::kJsonMode, 3);
  options.AddLong(records::kJsonRawJsonField, 220);
  std::string out;
  records::AppendRecordJsonText(&out, record->GetTxBuffer(), record->GetTxLength(), &options, 0);
  return out;
}

DlgAcco::DlgAcco(InstallChoice* choice, RequestStarter start_request)
    : choice_(choice),
      start_request_(std::move(start_request)),
      ui_queue_(&plat::ThisThreadQueue()),
      handle_(plat::NewPageDialogHandle()) {
  std::lock_guard<std::recursive_mutex> lock(WizardLock());
  // The newest dialog takes over the pointer.
  g_pWizardDlg = this;
}

DlgAcco::~DlgAcco() {
  {
    // The order matters: clearing the pointer stops new calls through WithWizard, MarkEnded then
    // stops posts, and only after that are the messages already queued for this handle dropped.
    // The pointer is left alone if a newer dialog owns it.
    std::lock_guard<std::recursive_mutex> lock(WizardLock());
    if (g_pWizardDlg == this) g_pWizardDlg = nullptr;
  }
  MarkEnded();
  plat::DropPageDialogMessages(handle_);
}

void DlgAcco::MarkEnded() {
  std::lock_guard<std::mutex> lock(m_semQueue);
  ended_ = true;
}

bool DlgAcco::IsOpen() {
  std::lock_guard<std::mutex> lock(m_semQueue);
  return !ended_;
}

void DlgAcco::PostClose() {
  std::lock_guard<std::mutex> lock(m_semQueue);
  Post(plat::WM_CLOSE);
}

void DlgAcco::InstallStarted() {
  std::lock_guard<std::mutex> lock(m_semQueue);
  installing_ = true;
}

void DlgAcco::InstallEnded(bool close) {
  std::lock_guard<std::mutex> lock(m_semQueue);
  installing_ = false;
  // One close is posted whether the install asks for it, the user asked earlier, or both.
  if (close || close_waiting_) Post(plat::WM_CLOSE);
  close_waiting_ = false;
}

bool DlgAcco::OnCloseRequest() {
  {
    std::lock_guard<std::mutex> lock(m_semQueue);
    if (!installing_) return true;
    // A repeated close request is refused without a second notice.
    if (close_waiting_) return false;
    close_waiting_ = true;
  }
  // Shown with m_semQueue released, so workers can go on queueing meanwhile.
  if (window_ != nullptr) window_->ShowNotice("The installation is still running. This window closes when it has ended.");
  return false;
}

void DlgAcco::PostServeBoxes() {
  std::lock_guard<std::mutex> lock(m_semQueue);
  Post(kMsgServeBoxes);
}

void DlgAcco::Post(u32 message, uintptr_t wparam) {
  // Callers hold m_semQueue.
  if (ended_) return;
  plat::Message m;
  m.hwnd = handle_;
  m.message = message;
  m.wParam = wparam;
  ui_queue_->Post(m);
}

void DlgAcco::QueuePageCall(const std::string& call, i32 flags) {
  std::lock_guard<std::mutex> lock(m_semQueue);
  if (flags & 1) {
    // Tested before the assignment below, which would hide that there was no current call. With
    // flags 3 the text is only stored, and OnInitDialog starts the timer.
    if (!(flags & 2) && m_strCurrentCall.empty()) Post(kMsgStartTimer, 1000);
    m_strCurrentCall = call;
  } else {
    m_arrCalls.push_back(call);
  }
  if (!(flags & 2)) Post(kMsgRunPageCall);
}

void DlgAcco::AddIssue(const std::string& issue) {
  {
    // Released before WithWizard, because QueuePageCall locks m_semQueue again and that mutex is
    // not recursive.
    std::lock_guard<std::mutex> lock(m_semQueue);
    m_arrIssues.push_back(issue);
  }
  std::string call = "PgmInstall|{\"Issue\": \"" + JsonEscape(issue) + "\"}";
  WithWizard([&](DlgAcco& d) { d.QueuePageCall(call, 0); });
}

size_t DlgAcco::IssueCount() {
  std::lock_guard<std::mutex> lock(m_semQueue);
  return m_arrIssues.size();
}

void DlgAcco::QueueReply(const ServerRequest& request, records::QornLibClient* result) {
  // Only the latest request speaks to the page: an answer for a choice the page has moved on from
  // would show stale servers.
  if (request.m_nId != g_nLastRequestId.load()) return;
  records::QornLibClient reply;
  reply.StartRecord("DATS");
  reply.AddNamedLong(100, "Opcode", request.m_nOp);
  if (request.m_nTaskPerformed != 0) reply.AddNamedLong(101, "TaskPerformed", request.m_nTaskPerformed);
  if (result != nullptr) reply.EmbedRecord(result);
  QueueReplyJson(ReplyJson(&reply));
}

void DlgAcco::QueueReplyJson(std::string json) {
  std::lock_guard<std::mutex> lock(m_semQueue);
  m_arrReplies.push_back(std::move(json));
  Post(kMsgPostReplies);
}

void DlgAcco::OnInitDialog(plat::PageWindow* window) {
  window_ = window;
  bool has_current;
  {
    std::lock_guard<std::mutex> lock(m_semQueue);
    has_current = !m_strCurrentCall.empty();
  }
  // Covers a current call stored before the window existed; the first tick then comes after 300
  // ms.
  if (has_current) window_->StartTimer(300);
}

void DlgAcco::OnDestroy() {
  // A null window makes OnMessage ignore later messages and stops the loop in Pump.
  window_ = nullptr;
  pending_.clear();
}

void DlgAcco::OnExitSystem() {
  if (window_) window_->EndDialog(1);
}

void DlgAcco::OnMessage(const plat::Message& msg) {
  if (window_ == nullptr) return;
  switch (msg.message) {
    case kMsgRunPageCall:
      Enqueue(Op::kRunPageCall);
      break;
    case kMsgPostReplies:
      Enqueue(Op::kPostReplies);
      break;
    case plat::WM_TIMER: {
      // A tick that meets a page operation in flight is dropped, as ticks never queue up.
      if (busy_ || !pending_.empty()) break;
      bool has_current;
      {
        std::lock_guard<std::mutex> lock(m_semQueue);
        has_current = !m_strCurrentCall.empty();
      }
      if (has_current) Enqueue(Op::kRunPageCall);
      break;
    }
    case kMsgStartTimer:
      window_->StartTimer(static_cast<i32>(msg.wParam));
      break;
    case kMsgServeBoxes:
      if (m_serveBoxes) m_serveBoxes();
      break;
    case plat::WM_COMMAND:
      if (msg.wParam == kCmdExitSystem) OnExitSystem();
      break;
    default:
      break;
  }
}

void DlgAcco::Enqueue(Op op) {
  pending_.push_back(op);
  Pump();
}

void DlgAcco::Pump() {
  // An operation that ends at once calls Finish, and so Pump, from inside the loop below. That
  // inner call returns here and the outer loop takes the next operation, so the stack does not
  // grow.
  if (pumping_) return;
  pumping_ = true;
  // An operation still waiting for the page leaves busy_ set, which ends the loop; its Finish
  // starts it again.
  while (!busy_ && !pending_.empty() && window_ != nullptr) {
    Op op = pending_.front();
    pending_.pop_front();
    busy_ = true;
    if (op == Op::kRunPageCall) {
      RunPageCall();
    } else {
      PostReplies();
    }
  }
  pumping_ = false;
}

void DlgAcco::Finish() {
  // Every way out of an operation has to come here: while busy_ stays set, no later operation runs
  // and ticks are dropped.
  busy_ = false;
  Pump();
}

void DlgAcco::WaitForDocument(i32 waits, std::function<void(bool)> next) {
  // Any document ends the wait, even a foreign one, so callers must still test for kOurs. With 4
  // waits there are up to five looks, the first at once.
  if (window_->Document() != plat::PageDocument::kNone) {
    next(true);
  } else if (waits <= 0) {
    next(false);
  } else {
    window_->After(kWaitStepMs, [this, waits, next = std::move(next)]() mutable {
      WaitForDocument(waits - 1, std::move(next));
    });
  }
}

void DlgAcco::RunPageCall() {
  std::string call;
  {
    std::lock_guard<std::mutex> lock(m_semQueue);
    // A queued call goes first and is used up. The current call is only copied, so later ticks
    // repeat it.
    if (!m_arrCalls.empty()) {
      call = std::move(m_arrCalls.front());
      m_arrCalls.pop_front();
    }
    if (call.empty()) call = m_strCurrentCall;
  }
  if (call.empty()) return Finish();
  // Shared, because the callbacks may run after this function has returned.
  auto name = std::make_shared<std::string>();
  auto argument = std::make_shared<std::string>();
  SplitPageCall(call, name.get(), argument.get());
  i32 calls = g_nPageCalls.fetch_add(1) + 1;
  // The counter is process-wide, so the short wait applies to the first call of the process, not
  // of each dialog.
  WaitForDocument(calls == 1 ? kFirstCallWaits : kCallWaits, [this, name, argument](bool loaded) {
    // A document from anywhere but the trusted origin is treated as having no such function.
    if (!loaded || window_->Document() != plat::PageDocument::kOurs) return Finish();
    window_->CallFunction(*name, *argument, [this](const plat::PageCallResult& r) {
      // The answer counts only when the document that gave it is still ours.
      if (window_->Document() == plat::PageDocument::kOurs) {
        if (r.outcome == plat::PageCallOutcome::kUnconvertible) {
          window_->ShowNotice("The wizard page returned a value that is not text.");
        } else if (r.outcome == plat::PageCallOutcome::kValue && !r.text.empty() && r.text != m_strLastReply) {
          // Only text that differs from the last answer gets here: a page that returns "user=1" on
          // every tick starts one request.
          ParsePageReply(r.text);
        }
      }
      Finish();
    });
  });
}

void DlgAcco::PostReplies() {
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(m_semQueue);
    // Takes one reply per operation, in order of arrival; each queued reply posts its own message.
    if (!m_arrReplies.empty()) {
      reply = std::move(m_arrReplies.front());
      m_arrReplies.pop_front();
    }
  }
  if (reply.empty()) return Finish();
  CallPageFunction("PgmScan", reply);
}

void DlgAcco::CallPageFunction(const std::string& name, const std::string& argument) {
  WaitForDocument(kFunctionWaits, [this, name, argument](bool loaded) {
    if (!loaded || window_->Document() != plat::PageDocument::kOurs) return Finish();
    // What the function returns is ignored; the callback only lets the next operation run.
    window_->CallFunction(name, argument, [this](const plat::PageCallResult&) { Finish(); });
  });
}

void DlgAcco::ParsePageReply(const std::string& answer) {
  m_strLastReply = answer;
  PageAnswer a = ParsePageAnswer(answer);
  // The close is posted, not carried out here, so the code below still runs: "closedialog=1" alone
  // sets the close value to 1 and also starts a connect request with an empty user.
  for (const PageAnswer::Action& action : a.actions) {
    if (action.command == PageAnswer::Command::kClose) {
      m_nCloseValue = action.value;
      PostClose();
    } else {
      FindDir();
    }
  }
  auto request = std::make_unique<ServerRequest>();
  if (a.installindex.empty()) {
    request->m_nOp = kRequestConnect;
  } else {
    i32 index = PageDecimal(a.installindex);
    // Only the user-interface thread sets the index, and only from -1: no install is lost.
    if (choice_->m_nInstallIndex.load() >= 0) return;
    // Stored before the index, since an index of 0 or more tells other threads that an entry is
    // chosen and its folder can be read.
    choice_->m_strInstallFolder = a.installfolder;
    choice_->m_nInstallIndex.store(index);
    request->m_nOp = kRequestInstall;
  }
  // Raising the number makes earlier requests stale, and QueueReply drops their results. From 0,
  // the first request gets 1.
  request->m_nId = g_nLastRequestId.fetch_add(1) + 1;
  request->m_strUser = a.user;
  request->m_strPass = a.pass;
  request->m_strServer = a.server;
  request->m_strKnSystem = a.knsystem;
  request->m_strFolder = a.installfolder;
  if (start_request_) start_request_(std::move(request));
}

void DlgAcco::FindDir() {
  std::string folder;
  // Nothing is sent to the page when no folder is picked.
  if (window_ == nullptr || !window_->PickFolder(&folder)) return;
  records::QornLibClient reply;
  reply.StartRecord("DATS");
  reply.AddNamedLong(101, "TaskPerformed", 8);
  reply.AddNamedCString(300, "Folder", folder.c_str());
  // Goes past QueueReply and its request number check, since no worker request lies behind this
  // reply.
  QueueReplyJson(ReplyJson(&reply));
}

}  // namespace lw::launcher
