/*
 * Carries out what the wizard page asks for, on a thread of its own for each request.
 * PageRequestStarter hands a request to PageRequestThread, which either connects through
 * ServerLogin or looks up the chosen entry and starts its install. ServerLogin first runs
 * HeadOfficeLogin when the address is the head office's; that step writes the key and retailer
 * number into the shared request, and the register request after it depends on them. Listed lanes
 * become entries of the found list, and the outcome goes back to the page as a record. Where
 * ServerLogin returns 0, ProbeServer gets a try.
 */
#include "launcher/wizard/server_login.h"

#include <strings.h>

#include <thread>

#include "launcher/wizard/internet_check.h"
#include "launcher/wizard/json_escape.h"
#include "launcher/wizard/trace_mask.h"
#include "platform/thread_start.h"
#include "records/client/qorn_lib_client.h"
#include "foundation/values/rstring.h"
#include "records/text/xml_render.h"
#include "records/tools/record_checks.h"

namespace lw::launcher {

namespace {

void Trace(const InstallNet& net, const ServerRequest& request, const std::string& line) {
  if (!net.trace) return;
  // Built anew for each line, because the request's key changes during the head office login and
  // lines after that must hide the new one.
  TraceMasker masker(request.m_strApiKey, request.m_strUser, request.m_strPass);
  net.trace(masker.Mask(line));
}

// Collects a body that is to be read as a record, up to the cap.
struct RecordBody {
  std::string bytes;
  bool too_large = false;
  plat::HttpBodySink Sink() {
    return [this](i32, const char* data, size_t size) {
      // A body of exactly the cap is kept. Past it the bytes are dropped, and the flag tells
      // TakeRecord why there are none.
      if (bytes.size() + size > kMaxRecordBody) {
        too_large = true;
        bytes.clear();
        return false;
      }
      bytes.append(data, size);
      return true;
    };
  }
};

// The body as a record, or false (and `record` empty) when it is not a well-formed one.
bool TakeRecord(const InstallNet& net, const ServerRequest& request, const RecordBody& body,
                records::QornLibClient* record) {
  record->Clear();
  if (body.too_large) {
    Trace(net, request, "invalid record, more than " + std::to_string(kMaxRecordBody) + " bytes");
    return false;
  }
  if (body.bytes.size() < 8) return false;
  if (!ReadRecordBody(body.bytes, record)) {
    Trace(net, request, "invalid record, " + std::to_string(body.bytes.size()) + " bytes");
    return false;
  }
  return true;
}

std::string FieldText(records::QornLibClient* record, u32 id, i32 size) {
  std::string buffer(static_cast<size_t>(size), '\0');
  record->GetText(id, buffer.data(), size, 0);
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

// Takes off one leading underscore: "_123" gives "123", and "123" stays as it is.
std::string BareRetailerNumber(const std::string& text) {
  return !text.empty() && text[0] == '_' ? text.substr(1) : text;
}

// Sets `done` to 0 when the whole login is over, with the reason in `result`: a transport error, a
// 524 or a QERR record. A missing connection, a body that is no record or another status leaves it
// alone, and the caller goes on to register.
void HeadOfficeLogin(const InstallNet& net, ServerRequest& request, const plat::ParsedUrl& url, i32* done,
                     records::QornLibClient* result) {
  records::QornLibClient login;
  login.StartRecord("LGIN");
  login.AddCString(120, "tavelinone");
  login.AddCString(2, request.m_strUser.c_str());
  login.AddCString(3, request.m_strPass.c_str());

  plat::HttpRequest http;
  http.method = "POST";
  http.service = url.service == plat::UrlService::kHttps ? plat::UrlService::kHttps : plat::UrlService::kHttp;
  http.host = url.host;
  http.port = url.port;
  http.path = "/qorn/b/LGIN";
  http.headers = {std::string("Accept: ") + kRecordMediaType, UserAgentDateOnly(),
                  std::string("Content-Type: ") + kRecordMediaType};
  http.body.assign(reinterpret_cast<const char*>(login.GetTxBuffer()), static_cast<size_t>(login.GetTxLength()));
  RecordBody body;
  plat::HttpResult answer = plat::HttpSend(http, net.check_limits, body.Sink());
  if (answer.outcome == plat::HttpOutcome::kNoConnection) return;  // the register step follows
  if (answer.outcome == plat::HttpOutcome::kInternetError) {
    MakeErrorRecord(result, answer.error.substr(0, 3999));
    Trace(net, request, answer.error);
    *done = 0;
    return;
  }
  records::QornLibClient reply;
  if (plat::IsHttpSuccess(answer.status)) {
    if (TakeRecord(net, request, body, &reply)) {
      // Both overwrite what the page sent, so the register path and its authentication follow the
      // reply; an empty key sends the caller back to user and password.
      request.m_strApiKey = FieldText(&reply, 601, 1200);
      request.m_strKnSystem = FieldText(&reply, 610, 1200);
    }
  } else if (answer.status == 524) {
    // Turned into an error record so that the QERR branch below handles it like a refusal sent by
    // the server.
    MakeErrorRecord(&reply, "Timeout to server. Try again later");
  }
  if (reply.HasTag("QERR")) {
    result->AttachTxBuffer(reply.GetTxBuffer(), reply.GetTxLength(), 1);
    *done = 0;
    return;
  }
  std::string xml = reply.GetTxLength() >= 8 ? std::string(ToXml(reply, 0).GetText()) : std::string();
  Trace(net, request,
        "LGIN " + request.m_strUser + " " + std::to_string(answer.status) + " (len=" + std::to_string(body.bytes.size()) +
            ") " + xml);
  Trace(net, request, "ApiKey=" + request.m_strApiKey + " KnSystem=" + request.m_strKnSystem);
  // Up to the first zero byte, as the record's length word always holds one: field values stay out.
  Trace(net, request, std::string(body.bytes.c_str()));
}

}  // namespace

bool ReadRecordBody(const std::string& bytes, records::QornLibClient* record) {
  record->Clear();
  if (bytes.size() < 8 || bytes.size() > kMaxRecordBody) return false;
  record->AttachTxBuffer(reinterpret_cast<u8*>(const_cast<char*>(bytes.data())), static_cast<i32>(bytes.size()), 1);
  // The check needs the bytes attached, so a failure has to clear the record again, or the caller
  // would be left holding malformed data.
  if (IsValidRecord(*record) == 0) {
    record->Clear();
    return false;
  }
  return true;
}

void ForEachListedLane(records::QornLibClient* reply, const std::function<void(const ListedLane&)>& each) {
  records::QornLibClient record;
  // Ends at the first index with no sub-record. A lane without a name is passed over, but those
  // after it are still read.
  for (i32 index = 0; reply->GetSubRecord(nullptr, index, &record, 1) != 0; ++index) {
    ListedLane lane;
    lane.name = FieldText(&record, 101, 200);
    if (lane.name.empty()) continue;
    record.GetLong(100, &lane.number, 0);
    record.GetLong(700, &lane.user_interface, 0);
    lane.password = FieldText(&record, 109, 50);
    each(lane);
  }
}

// Returns 1 once the register request has a success status, even if its body holds no list, and 0
// in the other cases. `request` is changed on the way: for the head office its address gains the
// login path, and the reply may replace key and number.
i32 ServerLogin(const InstallNet& net, ServerRequest& request, records::QornLibClient* result) {
  bool head_office = false;
  std::string head_office_url = "https://" + net.head_office_host;
  if (!net.head_office_host.empty() && strcasecmp(request.m_strServer.c_str(), head_office_url.c_str()) == 0) {
    request.m_strServer += "/qorn/b/LGIN";
    head_office = true;
  }
  plat::ParsedUrl url = plat::ParseUrl(request.m_strServer);
  // Port 0 is taken to mean that the address could not be read as it stands, so it is tried once
  // more with a scheme in front, and 80 is the last resort.
  if (url.port == 0) url = plat::ParseUrl("http://" + request.m_strServer);
  if (url.port == 0) url.port = 80;
  if (url.service == plat::UrlService::kOther) url.service = plat::UrlService::kHttp;
  bool secure = url.service == plat::UrlService::kHttps;

  if (head_office) {
    i32 done = 1;
    HeadOfficeLogin(net, request, url, &done, result);
    if (done == 0) return 0;
  }

  // Read after the login, which may have changed it. "_123" and "123" both give
  // "/OpenApi2_123/Lane/Register", an empty number "/OpenApi2/Lane/Register".
  std::string retailer = BareRetailerNumber(request.m_strKnSystem);
  std::string path = "/OpenApi2" + (retailer.empty() ? std::string() : "_" + retailer) + "/Lane/Register";
  plat::HttpRequest http;
  http.method = "POST";
  http.service = secure ? plat::UrlService::kHttps : plat::UrlService::kHttp;
  http.host = url.host;
  http.port = url.port;
  http.path = path;
  if (request.m_strApiKey.empty()) {
    http.user = request.m_strUser;  // answers a store server's challenge (plain HTTP on the LAN)
    http.password = request.m_strPass;
  }
  char trying[64];
  std::snprintf(trying, sizeof trying, " Port=%u Flags=%x", url.port, secure ? 0x800000u : 0u);
  Trace(net, request, "Trying " + path + " host=" + url.host + trying);
  records::QornLibClient list_request;
  list_request.StartRecord("DATI");
  list_request.AddCString(109, "install-list");
  http.headers = {std::string("Accept: ") + kRecordMediaType, UserAgentDateOnly()};
  if (!request.m_strApiKey.empty()) http.headers.push_back("X-Api-Key: " + request.m_strApiKey);
  http.headers.push_back(std::string("Content-Type: ") + kRecordMediaType);
  http.body.assign(reinterpret_cast<const char*>(list_request.GetTxBuffer()),
                   static_cast<size_t>(list_request.GetTxLength()));
  RecordBody body;
  plat::HttpResult answer = plat::HttpSend(http, net.check_limits, body.Sink());
  if (answer.outcome == plat::HttpOutcome::kNoConnection) {
    Trace(net, request, "Fall Out Zun Scan");
    return 0;
  }
  if (answer.outcome == plat::HttpOutcome::kInternetError) {
    MakeErrorRecord(result, answer.error.substr(0, 3999));
    Trace(net, request, "Part2: " + answer.error);
    return 0;
  }
  MakeStatusRecord(result, answer.status, url.port);
  Trace(net, request, "Request: " + answer.request_headers);
  Trace(net, request, "Response: " + answer.response_headers);
  if (!plat::IsHttpSuccess(answer.status)) {
    Trace(net, request, "Fall Out Zun Scan");
    return 0;
  }
  records::QornLibClient reply;
  if (!TakeRecord(net, request, body, &reply)) return 1;  // no list: nothing embedded, nothing found
  result->EmbedRecord(&reply);
  Trace(net, request, std::string(body.bytes.c_str()));
  ForEachListedLane(&reply, [&](const ListedLane& lane) {
    auto* entry = new WorkPos;
    entry->m_nKind = kPosNetwork;
    entry->m_strName = lane.name;
    entry->m_nInstallId = lane.number;
    entry->m_nUserInterface = lane.user_interface;
    std::snprintf(entry->m_szPassword, sizeof entry->m_szPassword, "%s", lane.password.c_str());
    entry->m_strScheme = secure ? "https://" : "http://";
    entry->m_strHost = url.host;
    entry->m_nPort = static_cast<i32>(url.port);
    if (request.m_strApiKey.empty()) {
      entry->m_strUser = request.m_strUser;
      entry->m_strPass = request.m_strPass;
    }
    // The bare number: whoever builds a path adds the "_".
    entry->m_strKnSystem = BareRetailerNumber(request.m_strKnSystem);
    entry->m_strApiKey = request.m_strApiKey;
    if (head_office) entry->m_nFlags |= 2;
    // The list takes the entry over; without a list it is freed here. The trace line below uses
    // `lane` for that reason, as `entry` may be gone.
    if (net.found != nullptr) {
      net.found->AddFoundPos(entry);
    } else {
      delete entry;
    }
    Trace(net, request, "Found " + lane.name + " ndx=" + std::to_string(lane.number));
  });
  return 1;
}

u32 PageRequestThread(const InstallNet& net, std::unique_ptr<ServerRequest> request) {
  if (request->m_nOp == kRequestConnect) {
    if (request->m_strServer.empty()) return 1;
    records::QornLibClient a;
    i32 listed = ServerLogin(net, *request, &a);
    request->m_nTaskPerformed = 1;
    records::QornLibClient* answer = &a;
    records::QornLibClient b;
    // The probe fills a record of its own, so when it finds nothing the page still gets what
    // ServerLogin put into `a`.
    if (listed == 0 && ProbeServer(net, *request, &b) != 0) {
      request->m_nTaskPerformed = 3;
      answer = &b;
    }
    WithWizard([&](DlgAcco& dialog) { dialog.QueueReply(*request, answer); });
    return 1;
  }
  if (request->m_nOp == kRequestInstall) {
    WorkPos* entry = nullptr;
    if (net.found != nullptr && net.choice != nullptr) {
      // The lock covers the lookup alone and is released before the page call and the install, so
      // an entry must stay allocated once it is listed.
      std::lock_guard<std::mutex> lock(net.found->m_semFound);
      i32 index = net.choice->m_nInstallIndex.load();
      if (index >= 0 && static_cast<size_t>(index) < net.found->m_arrFound.size()) entry = net.found->m_arrFound[index];
    }
    if (entry == nullptr) {
      // A position the list does not hold: free the index, or no later install could be asked for.
      if (net.choice != nullptr) net.choice->m_nInstallIndex.store(-1);
      return 1;
    }
    std::string call = "PgmInstall|{\"Text\": \"" + JsonEscape(entry->m_strName) + "\"}";
    WithWizard([&](DlgAcco& dialog) { dialog.QueuePageCall(call, 0); });
    if (net.start_install) net.start_install(entry);
    return 1;
  }
  return 0;
}

RequestStarter PageRequestStarter(const InstallNet* net) {
  return [net](std::unique_ptr<ServerRequest> request) {
    // The thread is detached and keeps a plain pointer, so `net` must outlive each request started
    // through it.
    plat::Thread([net, r = std::move(request)]() mutable { PageRequestThread(*net, std::move(r)); }).detach();
  };
}

}  // namespace lw::launcher
