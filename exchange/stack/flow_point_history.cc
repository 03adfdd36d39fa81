/*
 * Answers a request by embedding one "HIST" record per run of equal flow points in the caller's
 * output. FlowPointHistory reads the option bits, copies the documentation host once, and passes
 * output and host through HistoryWalk to the visitor, which skips repeats and formats the rest.
 * The host is shared state behind a mutex; the walk works on its copy, so it does not hold that
 * lock.
 */
#include "exchange/stack/flow_point_history.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "exchange/diagnostics/flow_error.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"

namespace lw::exchange {

namespace {

constexpr u32 kOptionNothing = 0x1;
constexpr u32 kOptionDocUrl = 0x40;

std::mutex& DocHostLock() {
  static std::mutex m;
  return m;
}

// Callers must hold DocHostLock for as long as they use the returned reference.
std::string& DocHost() {
  static std::string host;
  return host;
}

struct HistoryWalk {
  records::QornLibClient* out;
  std::string docHost;  // empty: no "DocUrl"
  // Needed because 0, the starting value of lastFlowPoint, can itself be a flow point.
  bool haveLast = false;
  u32 lastFlowPoint = 0;
};

// The system's text with white space cut at both ends.
void TrimmedErrorText(i32 code, i32 kind, char* text) {
  ErrorTextFor(code, kind, text);
  size_t end = std::strlen(text);
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  text[end] = 0;
  size_t start = 0;
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  // The extra byte moves the terminator too: with two leading blanks before "ab", end is 4 and
  // start is 2, so three bytes move.
  if (start > 0) std::memmove(text, text + start, end - start + 1);
}

void WriteHistoryRecord(const FlowRecordSnapshot& r, HistoryWalk* walk) {
  records::QornLibClient hist;
  hist.StartRecord("HIST");
  // A value above INT32_MAX would turn negative in the cast below, so 3000000000 goes out as
  // decimal text; 0 is written as text too.
  if (r.flowPoint == 0 || r.flowPoint > INT32_MAX) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%" PRIu32, r.flowPoint);
    hist.AddNamedCString(110, "FlowPoint", digits);
  } else {
    hist.AddNamedLong(110, "FlowPoint", static_cast<i32>(r.flowPoint));
  }
  if (!walk->docHost.empty()) {
    char url[512];
    std::snprintf(url, sizeof url, "http://%s/qorn/M/buck?3=zun.jovonline.refdata&200=flow&220=%" PRIu32,
                  walk->docHost.c_str(), r.flowPoint);
    hist.AddNamedCString(120, "DocUrl", url);
  }
  // An OS error is written even when its code is 0; kinds other than OS, socket and none need a
  // nonzero code.
  if (r.kind == kFlowKindOs || (r.kind != kFlowKindSocket && r.kind != kFlowKindNone && r.code != 0)) {
    hist.AddNamedLong(111, "GLE", r.code);
  }
  if (r.kind == kFlowKindSocket) hist.AddNamedLong(116, "WinSock", r.code);
  hist.AddNamedLong(112, "Count", r.count);
  hist.AddNamedLong(115, "ThreadId", static_cast<i32>(r.lastThreadId));
  if (r.code != 0 && r.kind != kFlowKindNone) {
    char text[kErrorTextSize];
    TrimmedErrorText(r.code, r.kind, text);
    if (text[0] != 0) hist.AddNamedCString(115, "ErrorText", text);
  }
  // Flow records keep no exception text in this build, so 117 "ExceptionText" is never written.
  walk->out->EmbedRecord(&hist);
}

bool VisitFlowRecord(const FlowRecordSnapshot& r, void* context) {
  auto* walk = static_cast<HistoryWalk*>(context);
  // Records of one flow point come together, first record first: report only that one.
  if (walk->haveLast && walk->lastFlowPoint == r.flowPoint) return true;
  walk->haveLast = true;
  walk->lastFlowPoint = r.flowPoint;
  WriteHistoryRecord(r, walk);
  return true;
}

}  // namespace

void FlowPointHistory(records::QornLibClient& out, const records::QornLibClient& request) {
  records::QornLibClientDecoder fields(request.GetTxBuffer(), request.GetTxLength());
  const u32 options = static_cast<u32>(fields.FindLong(601, 0, 0));
  if ((options & kOptionNothing) != 0) return;
  HistoryWalk walk{&out, (options & kOptionDocUrl) != 0 ? FlowDocHost() : std::string()};
  ForEachFlowRecord(&VisitFlowRecord, &walk);
}

// Checks the whole text before changing anything, so a rejected host leaves the old one in place.
// An empty host passes and turns "DocUrl" off.
bool SetFlowDocHost(const std::string& host) {
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '_') return false;
  }
  std::lock_guard<std::mutex> hold(DocHostLock());
  DocHost() = host;
  return true;
}

std::string FlowDocHost() {
  // The returned copy is made before the lock is released.
  std::lock_guard<std::mutex> hold(DocHostLock());
  return DocHost();
}

}  // namespace lw::exchange
