/*
 * Reads a script of JSON lines into two lists, answers user interface prompts from the first and
 * feeds the message loop from the second. Each prompt asks Take for the front line of its own
 * kind, works out an answer and records both through Write. A line of another kind stays at the
 * front, so the script moves on only when the prompt it was written for arrives. Lines of kind
 * "post" are kept apart from that order and wait for RunMessageLoop.
 */
#include "platform/testing/ui_scripted.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>

#include "platform/app_runner.h"
#include "platform/win_messages.h"

namespace plat {

namespace {

void SkipSpace(const std::string& s, size_t* i) {
  while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t' || s[*i] == '\r' || s[*i] == '\n')) ++*i;
}

// The caller passes the value of four hex digits, so cp is at most 0xFFFF and three bytes are
// enough. For example 0xE9 takes the middle branch and gives the bytes C3 A9.
void AppendUtf8(u32 cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Expects *i on the opening quote and leaves it just past the closing one. The text is appended to
// *out, so callers pass an empty string; on failure *i and *out keep what was read so far.
bool ParseString(const std::string& s, size_t* i, std::string* out) {
  if (*i >= s.size() || s[*i] != '"') return false;
  ++*i;
  while (*i < s.size()) {
    char c = s[(*i)++];
    if (c == '"') return true;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (*i >= s.size()) return false;
    char e = s[(*i)++];
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        if (*i + 4 > s.size()) return false;
        u32 cp = 0;
        auto r = std::from_chars(s.data() + *i, s.data() + *i + 4, cp, 16);
        // from_chars stops at the first character that is not a hex digit, so the end pointer is
        // checked too: "00g1" would otherwise pass as 0.
        if (r.ec != std::errc() || r.ptr != s.data() + *i + 4) return false;
        *i += 4;
        AppendUtf8(cp, out);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// Tries the button names first, then a decimal number that must fill the whole text. An empty
// text, which is what a line without "answer" gives, or one like "6x" yields the fallback.
i32 AnswerFromText(const std::string& text, i32 fallback) {
  static const std::pair<const char*, i32> kNames[] = {
      {"IDOK", IDOK},       {"IDCANCEL", IDCANCEL}, {"IDABORT", IDABORT}, {"IDRETRY", IDRETRY},
      {"IDIGNORE", IDIGNORE}, {"IDYES", IDYES},     {"IDNO", IDNO}};
  for (const auto& [name, id] : kNames) {
    if (text == name) return id;
  }
  i32 value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return value;
  return fallback;
}

// Used for the transcript only: a numeric answer outside these seven is shown as "?" while the
// prompt still returns the number.
const char* AnswerName(i32 id) {
  switch (id) {
    case IDOK: return "IDOK";
    case IDCANCEL: return "IDCANCEL";
    case IDABORT: return "IDABORT";
    case IDRETRY: return "IDRETRY";
    case IDIGNORE: return "IDIGNORE";
    case IDYES: return "IDYES";
    case IDNO: return "IDNO";
    default: return "?";
  }
}

std::string Hex(u64 v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

// Accepts hex with 0x, negative and plain decimal; text without a number gives 0, so a missing key
// counts as 0. "-1" becomes 64 one bits, which the callers' casts turn back into -1 for a signed
// field or 0xFFFFFFFF for a u32.
u64 NumberOf(const std::string& text) {
  u64 v = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
  } else if (!text.empty() && text[0] == '-') {
    i64 s = 0;
    std::from_chars(text.data(), text.data() + text.size(), s);
    v = static_cast<u64>(s);
  } else {
    std::from_chars(text.data(), text.data() + text.size(), v);
  }
  return v;
}

}  // namespace

// Values lose their JSON type: 256 and "256" both end up as the text 256, and readers convert as
// they need. A repeated key keeps its last value. Pairs read before a failure stay in *out, so a
// caller has to discard it on false.
bool ParseFlatJsonObject(const std::string& line, ScriptedUi::Entry* out) {
  size_t i = 0;
  SkipSpace(line, &i);
  if (i >= line.size() || line[i] != '{') return false;
  ++i;
  SkipSpace(line, &i);
  if (i < line.size() && line[i] == '}') return true;
  while (true) {
    SkipSpace(line, &i);
    std::string key;
    if (!ParseString(line, &i, &key)) return false;
    SkipSpace(line, &i);
    if (i >= line.size() || line[i] != ':') return false;
    ++i;
    SkipSpace(line, &i);
    std::string value;
    if (i < line.size() && line[i] == '"') {
      if (!ParseString(line, &i, &value)) return false;
    } else {
      // A bare value runs to the next comma, brace or space and is not checked against the JSON
      // literals.
      size_t start = i;
      while (i < line.size() && line[i] != ',' && line[i] != '}' && line[i] != ' ') ++i;
      value = line.substr(start, i - start);
      if (value.empty() || value[0] == '{' || value[0] == '[') return false;
    }
    (*out)[key] = value;
    SkipSpace(line, &i);
    if (i >= line.size()) return false;
    if (line[i] == ',') {
      ++i;
      continue;
    }
    if (line[i] == '}') return true;
    return false;
  }
}

std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  // Taken as unsigned so that the bytes of a UTF-8 sequence, 0x80 and up, do not compare below
  // 0x20 and get escaped; they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

ScriptedUi::ScriptedUi(const std::string& script_path, const std::string& transcript_path) {
  std::ifstream in(script_path);
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    Entry e;
    // No prompt asks for kind "bad", so an unreadable line stays at the front and makes every
    // later prompt unexpected, rather than being passed over.
    if (!ParseFlatJsonObject(line, &e)) e = {{"on", "bad"}, {"line", line}};
    if (e["on"] == "post") {
      posts_.push_back(e);
    } else {
      prompts_.push_back(e);
    }
  }
  if (!transcript_path.empty()) {
    transcript_fd_.Reset(open(transcript_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
}

void ScriptedUi::Write(const std::string& json_line) {
  // Without a transcript path, or when it could not be opened, prompts are still answered and
  // nothing is recorded.
  if (!transcript_fd_.valid()) return;
  std::string line = json_line + "\n";
  std::lock_guard<std::mutex> lock(write_mu_);
  // One write per line: O_APPEND keeps lines whole across the processes sharing the transcript.
  ssize_t n = write(transcript_fd_.Get(), line.data(), line.size());
  (void)n;
}

// Looks at the front line only and never searches further, which keeps the script's order binding.
bool ScriptedUi::Take(const std::string& kind, Entry* entry) {
  if (prompts_.empty()) return false;
  auto it = prompts_.front().find("on");
  if (it == prompts_.front().end() || it->second != kind) return false;
  *entry = prompts_.front();
  prompts_.pop_front();
  return true;
}

// The function name is compared before Take removes anything, so a line meant for another function
// remains for that call. An empty `function` skips the comparison.
bool ScriptedUi::TakeIf(const std::string& kind, const std::string& function, Entry* entry) {
  if (!prompts_.empty() && !function.empty()) {
    auto it = prompts_.front().find("function");
    if (it != prompts_.front().end() && it->second != function) return false;
  }
  return Take(kind, entry);
}

i32 ScriptedUi::MessageBox(const std::string& text, u32 flags) {
  Entry e;
  // The negative answer stands unless a matching line replaces it below.
  i32 answer = NegativeAnswer(flags);
  bool unexpected = !Take("messagebox", &e);
  if (!unexpected) {
    // The line has been taken by now, so a difference in flags uses it up and the next prompt
    // meets the next line. "0x114" and "276" compare equal.
    if (e.count("expect_flags") && static_cast<u32>(NumberOf(e["expect_flags"])) != flags) {
      unexpected = true;
    } else {
      answer = AnswerFromText(e["answer"], answer);
    }
  }
  Write("{\"event\":\"messagebox\",\"text\":" + JsonQuote(text) + ",\"flags\":\"" + Hex(flags) +
        "\",\"answer\":\"" + AnswerName(answer) + "\"" + (unexpected ? ",\"unexpected\":true" : "") + "}");
  return answer;
}

i32 ScriptedUi::ErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible) {
  Entry e;
  bool unexpected = !Take("errordialog", &e);
  i32 answer = kErrorDialogExit;
  // Any other answer, or none, counts as exit.
  if (!unexpected && e["answer"] == "support") answer = kErrorDialogSupport;
  Write("{\"event\":\"errordialog\",\"msg1\":" + JsonQuote(msg1) + ",\"msg2\":" + JsonQuote(msg2) +
        ",\"support\":" + (support_visible ? "true" : "false") + ",\"answer\":\"" +
        (answer == kErrorDialogSupport ? "support" : "exit") + "\"" +
        (unexpected ? ",\"unexpected\":true" : "") + "}");
  return answer;
}

i32 ScriptedUi::RunPage(const PageRequest& request) {
  Entry e;
  bool unexpected = !Take("page", &e);
  i32 close_value = unexpected ? 0 : static_cast<i32>(NumberOf(e["close_value"]));
  Write("{\"event\":\"page\",\"url\":" + JsonQuote(request.url) + ",\"title\":" + JsonQuote(request.title) +
        ",\"call\":" + JsonQuote(request.initial_call) + ",\"flags\":" +
        std::to_string(request.initial_call_flags) + ",\"close_value\":" + std::to_string(close_value) +
        (unexpected ? ",\"unexpected\":true" : "") + "}");
  return close_value;
}

void ScriptedUi::DestroyWindow(uintptr_t handle) {
  Write("{\"event\":\"destroy_window\",\"handle\":\"" + Hex(handle) + "\"}");
}

// Queues the scripted messages in file order before the loop starts, then records what the loop
// hands to the callback. The posts are not removed, so a second call would queue them again.
i32 ScriptedUi::RunMessageLoop(App& app) {
  MessageQueue& queue = ThisThreadQueue();
  for (Entry& e : posts_) {
    Message m;
    m.message = static_cast<u32>(NumberOf(e["message"]));
    m.wParam = static_cast<uintptr_t>(NumberOf(e["wParam"]));
    m.lParam = static_cast<intptr_t>(NumberOf(e["lParam"]));
    queue.Post(m);
  }
  i32 code = RunPlainLoop(app, [this](const Message& m) {
    Write("{\"event\":\"dispatch\",\"message\":" + std::to_string(m.message) +
          ",\"wParam\":" + std::to_string(m.wParam) + ",\"lParam\":" + std::to_string(m.lParam) + "}");
  });
  Write("{\"event\":\"quit\",\"code\":" + std::to_string(code) + "}");
  return code;
}

}  // namespace plat
