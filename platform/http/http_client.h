// One HTTP or HTTPS exchange on its own libcurl handle. TLS is always checked against the system's
// trust store; nothing here can turn that off or add anchors. Redirects are followed by our own loop
// (at most 10): never from https to http, and the API key header and the credentials are dropped
// once scheme, host or port change. Credentials go only in answer to a server's challenge.
//
// libcurl and its libraries are not linked into the program: they live in the HTTP module
// (kHttpModuleFileName, beside the program), loaded at the first exchange, so that a start that never
// goes on line does not load them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/http/url.h"
#include "platform/types.h"

namespace plat {

// The HTTP module's file name, in the program's own folder. It belongs to the program's installation
// like the executable itself.
inline constexpr char kHttpModuleFileName[] = "lumowin_http.so";

// Time limits; 0 leaves that limit off. Each one reached ends the exchange as an internet error.
struct HttpLimits {
  i64 connect_ms = 0;
  i64 total_ms = 0;
  i64 low_speed_seconds = 0;  // below 1 byte/s for this long
};

struct HttpRequest {
  std::string method = "GET";
  UrlService service = UrlService::kHttp;
  std::string host;
  u32 port = 0;
  std::string path = "/";
  // "Name: value" lines. A line holding CR, LF or NUL is not sent (it could not be added as one header).
  std::vector<std::string> headers;
  std::string user;  // used only when a server challenges and the user is not empty
  std::string password;
  std::string body;  // sent when method is POST
};

enum class HttpOutcome {
  kNoConnection,   // the request could not be made (unusable host or port, no handle)
  kInternetError,  // the transfer failed: `error` says why
  kDone,           // a status came back (the body sink may have stopped the transfer on purpose)
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::kNoConnection;
  i32 status = 0;
  std::string error;
  std::string request_headers;   // raw header block of the last request sent (CRLF lines)
  std::string response_headers;  // raw header block of the last response
  bool has_content_length = false;
  std::string content_length;  // the Content-Length header's text as the server gave it
  bool sink_stopped = false;   // the body sink asked to stop
  // The server closed the connection before the announced length: the status and what came are kept,
  // the caller compares lengths.
  bool ended_short = false;
};

// Receives the final response's body as it arrives, with its status; false stops the transfer (not an
// error).
using HttpBodySink = std::function<bool(i32 status, const char* data, size_t size)>;

// Thread-safe. Without a usable HTTP module the request is not made (kNoConnection, `error` says why).
HttpResult HttpSend(const HttpRequest& request, const HttpLimits& limits, const HttpBodySink& sink);

inline bool IsHttpSuccess(i32 status) { return status >= 200 && status <= 299; }

}  // namespace plat
