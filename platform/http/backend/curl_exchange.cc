// Inside the HTTP module: one exchange on its own libcurl handle, with our own redirect loop.
#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

#include "platform/http/internal/http_backend.h"
#include "platform/module_version_note.h"

LW_LAUNCHER_VERSION_NOTE();

namespace plat {

namespace {

constexpr int kMaxRedirects = 10;

// libcurl's global setup has to be complete before a handle is made; call_once makes concurrent
// first callers wait for it.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the string
// would end before it. A CR or LF inside the line would end this header and begin another.
bool HeaderLineSendable(const std::string& line) {
  return line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos && line.find(':') != std::string::npos;
}

// Ignores case and needs the colon right after the name, so "X-Api-Key2: v" does not count as
// X-Api-Key. The size test keeps line[n] inside the string.
bool HeaderNamed(const std::string& line, const char* name) {
  size_t n = std::char_traits<char>::length(name);
  return line.size() > n && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':';
}

// State of one attempt (one hop of the redirect loop).
struct Attempt {
  CURL* handle = nullptr;
  const HttpBodySink* sink = nullptr;
  std::string request_headers;
  std::string response_headers;
  bool in_new_block = true;
  bool has_length = false;
  std::string length;
  bool stopped = false;
  bool redirecting = false;  // a 3xx with a location: its body is not the caller's
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  size_t n = size * count;
  std::string line(data, n);
  if (line.compare(0, 5, "HTTP/") == 0) {  // a new response (after a 1xx or an auth round)
    // Without this reset the headers and length of a 401 would stay mixed with those of the answer
    // that follows it.
    a->response_headers.clear();
    a->has_length = false;
    a->length.clear();
  }
  a->response_headers += line;
  if (HeaderNamed(line, "Content-Length")) {
    size_t start = line.find(':') + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    // Drops the CRLF and blanks at the end. For "Content-Length:\r\n" the last other character is
    // the colon at 14 while start is 15, so length is empty although has_length is true.
    size_t end = line.find_last_not_of("\r\n \t");
    a->has_length = true;
    a->length = end == std::string::npos || end < start ? std::string() : line.substr(start, end - start + 1);
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  size_t n = size * count;
  long status = 0;  // NOLINT(runtime/int): the type curl writes the response code as
  curl_easy_getinfo(a->handle, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  curl_easy_getinfo(a->handle, CURLINFO_REDIRECT_URL, &location);
  if (status >= 300 && status <= 399 && location != nullptr) {
    a->redirecting = true;
    return n;  // discarded: the next hop's body is what counts
  }
  // An empty sink is allowed: the body is then read and dropped.
  if (*a->sink && !(*a->sink)(static_cast<i32>(status), data, n)) {
    a->stopped = true;
    // Makes curl_easy_perform end with CURLE_WRITE_ERROR; the flag set above lets CurlSend tell
    // this wanted stop from a real failure.
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// libcurl reports the outgoing header block once per request. Since assign replaces the text, the
// last request of an attempt remains, which after a challenge is the one that answers it.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_HEADER_OUT) static_cast<Attempt*>(user)->request_headers.assign(data, size);
  return 0;
}

std::string ErrorText(CURLcode code, const char* buffer) {
  std::string text = curl_easy_strerror(code);
  if (buffer[0] != '\0') {
    text += ": ";
    text += buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  return text;
}

// Uses a fresh handle for each hop until an answer is no redirect, the transfer fails or a rule
// refuses the next hop. The working copy of the request is rewritten between hops; the caller's
// original is not touched. Headers, status and length in the result are overwritten by each hop,
// so the caller sees the last one's. The time limits are set per handle and thus count for each
// hop, not for the whole chain.
HttpResult CurlSend(const HttpRequest& original, const HttpLimits& limits, const HttpBodySink& sink) {
  GlobalInitOnce();
  HttpResult result;
  HttpRequest request = original;
  if (request.host.empty() || request.port == 0 || request.port > 65535 ||
      (request.service != UrlService::kHttp && request.service != UrlService::kHttps)) {
    return result;  // no connection
  }
  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
    if (!handle) return result;
    CURL* h = handle.get();
    Attempt attempt;
    attempt.handle = h;
    attempt.sink = &sink;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string url = UrlText(request.service, request.host, request.port, request.path);
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&headers](const std::string& line) {
      // Appending to a list that is not empty returns the same head pointer. release() therefore
      // has to come before reset(), which would otherwise free the very list it is given.
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next != nullptr) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    for (const std::string& line : request.headers) {
      if (HeaderLineSendable(line)) add_header(line);
    }
    add_header("Expect:");  // send the body at once; no 100-continue round
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    if (!ok) return result;  // an unusable URL is no connection
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for timeouts, which would not work with several threads
    // sending at once.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Off, so that the loop below sees a redirect first and can drop secrets or refuse the hop
    // before anything is sent.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &attempt);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &attempt);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &attempt);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds the debug function only
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
    if (limits.connect_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_ms));
    if (limits.total_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_ms));
    if (limits.low_speed_seconds > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_seconds));
    }
    if (!request.user.empty()) {
      curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
      // More than one method allowed: libcurl first asks without credentials and answers the challenge.
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // libcurl does not copy this body, so request.body must stay unchanged until the transfer is
      // over; the loop clears it only after that. The explicit size lets it hold NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    result.request_headers = attempt.request_headers;
    result.response_headers = attempt.response_headers;
    result.has_content_length = attempt.has_length;
    result.content_length = attempt.length;
    result.sink_stopped = attempt.stopped;
    long status = 0;  // NOLINT(runtime/int): the type curl writes the response code as
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<i32>(status);
    result.ended_short = code == CURLE_PARTIAL_FILE;
    // Two failing codes still count as an answer: a write error that the sink asked for, and a
    // body cut short.
    if (code != CURLE_OK && !(attempt.stopped && code == CURLE_WRITE_ERROR) && !result.ended_short) {
      result.outcome = HttpOutcome::kInternetError;
      result.error = ErrorText(code, error_buffer);
      return result;
    }
    result.outcome = HttpOutcome::kDone;
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (status < 300 || status > 399 || location == nullptr) return result;

    // hop starts at 0, so the requests at hops 0 to 9 may each be redirected. A redirect from hop
    // 10, the eleventh request, gives 11 > 10 and fails.
    if (hop + 1 > kMaxRedirects) {
      result.outcome = HttpOutcome::kInternetError;
      result.error = "too many redirects";
      return result;
    }
    // libcurl gives the location as an absolute URL, with a relative one such as "/there" already
    // resolved against this hop.
    ParsedUrl next = ParseUrl(location);
    if (next.port == 0 || next.host.empty()) {
      result.outcome = HttpOutcome::kInternetError;
      result.error = "unusable redirect location";
      return result;
    }
    if (request.service == UrlService::kHttps && next.service != UrlService::kHttps) {
      result.outcome = HttpOutcome::kInternetError;
      result.error = "redirect from https to http refused";
      return result;
    }
    bool same_origin = next.service == request.service && strcasecmp(next.host.c_str(), request.host.c_str()) == 0 &&
                       next.port == request.port;
    if (!same_origin) {
      // What was meant for one server never goes to another.
      std::vector<std::string> kept;
      for (const std::string& line : request.headers) {
        if (!HeaderNamed(line, "X-Api-Key") && !HeaderNamed(line, "Authorization")) kept.push_back(line);
      }
      request.headers = std::move(kept);
      // Gone for the rest of the chain, even if a later hop leads back to the first server.
      request.user.clear();
      request.password.clear();
    }
    // 303 turns whatever method was used into GET, 301 and 302 do so for POST; 307 and 308 repeat
    // the method with its body.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
    }
    request.service = next.service;
    request.host = next.host;
    request.port = next.port;
    request.path = next.path;
  }
}

}  // namespace

}  // namespace plat

// The version is compared before the pointers are used, because another version may lay out these
// types differently. On a mismatch *result stays as it was.
extern "C" __attribute__((visibility("default"))) bool LwHttpSend(u32 version, const plat::HttpRequest* request,
                                                                 const plat::HttpLimits* limits,
                                                                 const plat::HttpBodySink* sink,
                                                                 plat::HttpResult* result) {
  if (version != plat::internal::kHttpBackendVersion) return false;
  *result = plat::CurlSend(*request, *limits, *sink);
  return true;
}
