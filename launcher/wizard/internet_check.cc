/*
 * Sorts the outcome of an HTTP exchange into 1 or 0, plus something to show for it: a reason text
 * for the web site, a tagged record for a server. Both checks pass HttpSend a body callback that
 * returns false and then tell apart no connection, an internet error and a finished exchange. The
 * record makers clear the record before they fill it, so when several ports are probed the last
 * record written is the one left.
 */
#include "launcher/wizard/internet_check.h"

#include <deque>

#include "records/client/qorn_lib_client.h"

namespace lw::launcher {

namespace {

// The error text as a 4000-character buffer would hold it.
std::string ClipError(const std::string& text) { return text.substr(0, 3999); }

}  // namespace

void MakeErrorRecord(records::QornLibClient* result, const std::string& message) {
  result->Clear();
  result->StartRecord("QERR");
  result->AddNamedCString(20, "Message", message.c_str());
}

void MakeStatusRecord(records::QornLibClient* result, i32 status, u32 port) {
  result->Clear();
  result->StartRecord("DATS");
  result->AddNamedLong(200, "HttpResponse", status);
  result->AddNamedLong(201, "Port", static_cast<i32>(port));
}

i32 CheckInternet(const InstallNet& net, std::string* reason) {
  plat::HttpRequest request;
  request.service = plat::UrlService::kHttps;
  request.host = net.web_site_host;
  request.port = net.web_site_port;
  request.path = "/default.htm";
  request.headers = {"Accept: */*", UserAgentWithTime()};
  // The status is all we want: the body is not read.
  plat::HttpResult result = plat::HttpSend(request, net.check_limits, [](i32, const char*, size_t) { return false; });
  switch (result.outcome) {
    case plat::HttpOutcome::kNoConnection:
      *reason = "\n\nUnable to create a programming level connection";
      return 0;
    case plat::HttpOutcome::kInternetError:
      *reason = "\n\n" + ClipError(result.error);
      return 0;
    case plat::HttpOutcome::kDone:
      break;
  }
  // A finished exchange can still be a failure: a 404 gives 0, with the number in the reason.
  if (plat::IsHttpSuccess(result.status)) return 1;
  *reason = "\n\nThe server responded with HTTP status " + std::to_string(result.status);
  return 0;
}

i32 ProbeServer(const InstallNet& net, const ServerRequest& request, records::QornLibClient* result) {
  plat::ParsedUrl url = plat::ParseUrl(request.m_strServer);
  std::deque<u32> ports;
  if (url.port != 0) {
    ports.push_back(url.port);
  } else {
    // No scheme: the ports the store servers listen on; a port written after the host is not used.
    ports.assign(net.probe_ports.begin(), net.probe_ports.end());
    // This parse supplies the host and service; its port has no effect because `ports` is already
    // filled.
    url = plat::ParseUrl("http://" + request.m_strServer);
  }
  if (url.host.empty()) return 0;
  while (!ports.empty()) {
    u32 port = ports.front();
    ports.pop_front();
    plat::HttpRequest probe;
    probe.service = url.service == plat::UrlService::kHttps ? plat::UrlService::kHttps : plat::UrlService::kHttp;
    probe.host = url.host;
    probe.port = port;
    probe.path = "/qorn/j/idqy";
    probe.headers = {"Accept: */*", UserAgentWithTime()};
    plat::HttpResult answer = plat::HttpSend(probe, net.probe_limits, [](i32, const char*, size_t) { return false; });
    // Nothing is written here, so a record from an earlier port stands even when this was the last
    // one.
    if (answer.outcome == plat::HttpOutcome::kNoConnection) continue;
    i32 status = answer.status;
    if (answer.outcome == plat::HttpOutcome::kInternetError) {
      // The queue was popped above, so empty means this was the last port. Its error replaces any
      // earlier status: a 404 and then a failed port ends as "QERR". A failure before the last
      // port is recorded as status 0, which the next answer overwrites.
      if (ports.empty()) {
        MakeErrorRecord(result, ClipError(answer.error));
        return 0;
      }
      status = 0;
    }
    MakeStatusRecord(result, status, port);
    if (plat::IsHttpSuccess(status)) return 1;
  }
  return 0;
}

}  // namespace lw::launcher
