// The scripted backend's page dialog: the script plays the page. See ui_scripted.h for the lines.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>

#include "platform/testing/ui_scripted.h"
#include "platform/win_messages.h"

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

// stol reads a leading number and throws when there is none or it does not fit a long; both cases
// give the fallback. "12ms" gives 12.
i32 ToI32(const std::string& s, i32 fallback) {
  if (s.empty()) return fallback;
  try {
    return static_cast<i32>(std::stol(s));
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// Stands in for the browser window while a page is played. The client's calls only record events,
// set state or queue callbacks; Run does the waiting and calls back into the client. A result_ of
// 0 means the dialog is still open. The ui and client are held by reference and must outlive it.
class ScriptedPageWindow : public PageWindow {
 public:
  ScriptedPageWindow(ScriptedUi& ui, PageDialogClient& client, const ScriptedUi::Entry& page)
      : ui_(ui), client_(client) {
    auto get = [&](const char* k) {
      auto it = page.find(k);
      return it == page.end() ? std::string() : it->second;
    };
    until_ = get("until");
    until_file_ = get("until_file");
    // The time allowed counts from construction, 20 seconds unless the script says otherwise.
    deadline_ = Clock::now() + std::chrono::milliseconds(ToI32(get("max_ms"), 20000));
    if (get("document") == "foreign") document_ = PageDocument::kForeign;
  }

  void StartTimer(i32 period_ms) override {
    // A period of 0 would make the tick due on every pass of Run, so the least is 1 ms.
    period_ = std::chrono::milliseconds(period_ms > 0 ? period_ms : 1);
    next_tick_ = Clock::now() + period_;
    timer_on_ = true;
  }
  PageDocument Document() override { return document_; }
  // `done` is not called from here but queued for Run, so the client gets its answer only after
  // this call has returned.
  void CallFunction(const std::string& name, const std::string& argument,
                    std::function<void(const PageCallResult&)> done) override {
    PageCallResult r;
    r.outcome = PageCallOutcome::kValue;
    std::string outcome;
    // Scan calls are recorded under their own event and take no line from the script.
    if (name == "PgmScan") {
      ui_.Write("{\"event\":\"page_scan\",\"argument\":" + JsonQuote(argument) + "}");
    } else {
      ScriptedUi::Entry e;
      if (ui_.TakeIf("page_answer", name, &e)) {
        outcome = e["result"];
        r.text = e["answer"];
        if (outcome == "null") r.outcome = PageCallOutcome::kUnconvertible;
        if (outcome == "missing") r.outcome = PageCallOutcome::kNoFunction;
        if (outcome == "throw") r.outcome = PageCallOutcome::kScriptError;
        if (outcome == "foreign") document_ = PageDocument::kForeign;  // the page navigated away
      }
      ui_.Write("{\"event\":\"page_call\",\"function\":" + JsonQuote(name) + ",\"argument\":" + JsonQuote(argument) +
                ",\"answer\":" + JsonQuote(r.text) + "}");
    }
    // Cleared after the transcript line is written, so the record shows the scripted text while
    // the client gets none with a failed outcome.
    if (r.outcome != PageCallOutcome::kValue) r.text.clear();
    work_.push_back([r, done = std::move(done)] { done(r); });
    if (!until_.empty() && argument.find(until_) != std::string::npos) closing_ = true;
  }
  void After(i32 ms, std::function<void()> fn) override {
    timers_.push_back({Clock::now() + std::chrono::milliseconds(ms), std::move(fn)});
  }
  // *path is written only when a folder was chosen. A "folder" line without an answer is an
  // expected cancel; a missing line is a cancel marked unexpected.
  bool PickFolder(std::string* path) override {
    ScriptedUi::Entry e;
    bool expected = ui_.TakeIf("folder", "", &e);
    bool chosen = expected && e.count("answer");
    if (chosen) *path = e["answer"];
    ui_.Write("{\"event\":\"folder\",\"answer\":" + JsonQuote(chosen ? *path : std::string()) +
              (expected ? "" : ",\"unexpected\":true") + "}");
    return chosen;
  }
  void ShowNotice(const std::string& text) override {
    ui_.Write("{\"event\":\"page_notice\",\"text\":" + JsonQuote(text) + "}");
  }
  void EndDialog(i32 result) override {
    // The first non-zero result wins; ending with 0 leaves the dialog open.
    if (result_ == 0) result_ = result;
  }

  // The modal loop: posted messages, timer 1, the document waits and the answers, until the dialog
  // ends, the page has shown the text it waits for, or the time allowed is up (then as the close box).
  i32 Run() {
    // Collects messages set aside during the dialog; they are posted again once it has ended.
    std::vector<Message> held;
    while (result_ == 0) {
      // A callback may queue more work, which runs in this same drain. Once one ends the dialog,
      // the rest is dropped.
      while (!work_.empty() && result_ == 0) {
        auto fn = std::move(work_.front());
        work_.pop_front();
        fn();
      }
      DispatchPageDialogMessages(client_, *this, &held);
      auto now = Clock::now();
      if (!until_file_.empty() && access(until_file_.c_str(), F_OK) == 0) closing_ = true;
      // As the close box: asked once; a client that keeps the window open closes it later itself.
      if ((closing_ || now >= deadline_) && !close_asked_) {
        close_asked_ = true;
        if (client_.OnCloseRequest()) EndDialog(2);
      }
      // Work queued meanwhile must run before the loop sleeps in poll.
      if (result_ != 0 || !work_.empty()) continue;
      // Due callbacks are moved to work_ instead of being run here, because one that calls After
      // would change timers_ during the walk. After an erase the next entry has moved to index i,
      // so i stays.
      for (size_t i = 0; i < timers_.size();) {
        if (timers_[i].first <= now) {
          auto fn = std::move(timers_[i].second);
          timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
          work_.push_back(std::move(fn));
        } else {
          ++i;
        }
      }
      if (timer_on_ && next_tick_ <= now) {
        // Counted from now, so missed ticks are not made up: with a 100 ms period, a pass 350 ms
        // late posts one message.
        next_tick_ = now + period_;
        Message m;
        m.hwnd = client_.Handle();
        m.message = WM_TIMER;
        m.wParam = 1;
        ThisThreadQueue().Post(m);
      }
      if (!work_.empty()) continue;
      // After the close request the deadline may lie in the past and would make every wait zero,
      // so a one second wait takes its place.
      auto wake = close_asked_ ? now + std::chrono::seconds(1) : deadline_;
      if (timer_on_ && next_tick_ < wake) wake = next_tick_;
      for (const auto& t : timers_) wake = std::min(wake, t.first);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
      // A message posted to this thread's queue ends the wait early.
      pollfd p{ThisThreadQueue().wake_fd(), POLLIN, 0};
      i64 cap = until_file_.empty() ? 1000 : 20;  // the file is looked for between waits
      // The cast above drops fractions, so 0.4 ms left would give 0 and spin; one more millisecond
      // avoids that. A time already past is raised to 0.
      poll(&p, 1, static_cast<int>(std::max<i64>(0, std::min<i64>(wait + 1, cap))));
    }
    RepostHeldMessages(held);
    return result_;
  }

 private:
  ScriptedUi& ui_;
  PageDialogClient& client_;
  PageDocument document_ = PageDocument::kOurs;
  std::string until_;
  std::string until_file_;
  Clock::time_point deadline_;
  bool closing_ = false;
  bool close_asked_ = false;
  bool timer_on_ = false;
  std::chrono::milliseconds period_{1000};
  Clock::time_point next_tick_;
  std::deque<std::function<void()>> work_;
  std::vector<std::pair<Clock::time_point, std::function<void()>>> timers_;
  i32 result_ = 0;
};

i32 ScriptedUi::RunPageDialog(PageDialogClient& client) {
  Entry e;
  bool unexpected = !Take("page", &e);
  const PageRequest& request = client.Request();
  std::string head = "{\"event\":\"page\",\"url\":" + JsonQuote(request.url) + ",\"title\":" +
                     JsonQuote(request.title) + ",\"call\":" + JsonQuote(request.initial_call) +
                     ",\"flags\":" + std::to_string(request.initial_call_flags);
  if (unexpected || e["play"] != "true") {
    // A page that is not played closes at once with the close value the script gives.
    i32 close_value = unexpected ? 0 : ToI32(e["close_value"], 0);
    client.SetCloseValue(close_value);
    Write(head + ",\"close_value\":" + std::to_string(close_value) + (unexpected ? ",\"unexpected\":true" : "") + "}");
    // The same result that Run gives when the client accepts the close request.
    return 2;
  }
  Write(head + ",\"play\":true}");
  ScriptedPageWindow window(*this, client, e);
  // The client gets the window before Run starts, and OnDestroy comes while the window still
  // exists.
  client.OnInitDialog(&window);
  i32 result = window.Run();
  client.OnDestroy();
  Write("{\"event\":\"page_end\",\"result\":" + std::to_string(result) + "}");
  return result;
}

}  // namespace plat
