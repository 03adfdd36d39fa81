// The scripted user interface for tests: a script of answers in, a transcript of every prompt out.
//
// The script is a file of JSON objects, one a line, taken in order by the prompts they answer:
//   {"on":"messagebox","answer":"IDNO","expect_flags":"0x114"}   expect_flags is optional
//   {"on":"errordialog","answer":"exit"}                          or "support"
//   {"on":"page","close_value":1}                                the page closes at once with this value
//   {"on":"page","play":true,"until":"text","max_ms":20000}      the script plays the page (below);
//                                                                 "until_file":path ends it too
//   {"on":"page_answer","answer":"user=u\npass=p"}               the next page call's answer
//   {"on":"page_answer","function":"PgmInstall","result":"null"}  ... only for that function; results
//                                                                 "null", "missing", "throw", "foreign"
//   {"on":"folder","answer":"/some/dir"}                         the folder picker (no answer: cancelled)
//   {"on":"post","message":256,"wParam":65,"lParam":0}            posted when the message loop starts
// A played page runs the dialog's real loop (timer, posts, document waits): each call takes the next
// "page_answer" line when it is next in the script (and names no other function), else answers "".
// The page closes as with its close box once a call's argument contains `until`, once the file
// `until_file` exists, or after max_ms.
// Blank lines and lines starting with '#' are skipped. A prompt whose next script line is of another
// kind, or that finds the script used up, or whose flags differ from expect_flags, is answered with its
// negative answer and written to the transcript with "unexpected":true, so that a test fails loudly.
//
// The transcript is appended to with one write per JSON line (nothing is lost when the process ends
// abruptly): events "messagebox" (text, flags, answer), "errordialog" (msg1, msg2, support, answer),
// "page" (url, title, call, flags, close_value or play), "page_call" (function, argument, answer),
// "page_scan" (argument), "folder" (answer), "page_notice" (text), "page_end" (result), "destroy_window" (handle), "dispatch" (message,
// wParam, lParam) for every message the loop dispatches unconsumed, and "quit" (code).
// Main thread only.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "platform/unique_fd.h"

namespace plat {

class ScriptedUi : public Ui {
 public:
  // Reads the script now; a script that cannot be read counts as empty (every prompt is unexpected).
  ScriptedUi(const std::string& script_path, const std::string& transcript_path);

  i32 MessageBox(const std::string& text, u32 flags) override;
  i32 ErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible) override;
  i32 RunPage(const PageRequest& request) override;
  i32 RunPageDialog(PageDialogClient& client) override;
  void DestroyWindow(uintptr_t handle) override;
  i32 RunMessageLoop(App& app) override;

  using Entry = std::map<std::string, std::string>;

 private:
  friend class ScriptedPageWindow;
  // The next prompt line when it is of `kind`, taken off the script; else false (left in place).
  bool Take(const std::string& kind, Entry* entry);
  // The same, when its "function" is absent or equals `function`.
  bool TakeIf(const std::string& kind, const std::string& function, Entry* entry);
  void Write(const std::string& json_line);

  std::deque<Entry> prompts_;
  std::vector<Entry> posts_;
  UniqueFd transcript_fd_;
  std::mutex write_mu_;
};

// Parses one flat JSON object (string, number, true/false/null values; no nesting) into key -> text.
// False on anything else.
bool ParseFlatJsonObject(const std::string& line, ScriptedUi::Entry* out);

// `s` as a JSON string literal with its quotes.
std::string JsonQuote(const std::string& s);

}  // namespace plat
