#include "launcher/wizard/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "launcher/wizard/dlg_acco.h"
#include "launcher/wizard/install_names.h"
#include "launcher/wizard/server_login.h"
#include "launcher/wizard/trace_mask.h"
#include "platform/fd_io.h"
#include "platform/folder_writer.h"
#include "platform/unique_fd.h"
#include "records/client/qorn_lib_client.h"

namespace lw::launcher {

namespace {

void MakeFolder(const std::string& path) {
  // An existing folder is fine; failures are passed over. Nobody but the owner may write what is made.
  if (!path.empty()) (void)mkdir(path.c_str(), plat::kMadeFolderMode);
}

u64 FreeBytes(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return ~u64{0};  // unknown: the writes themselves will tell
  return static_cast<u64>(st.f_bavail) * static_cast<u64>(st.f_frsize);
}

// The port of a URL that names none.
constexpr u32 kDefaultHttpPort = 80;

// The announced length the way the C library reads "123": a bad text gives 0.
i64 AnnouncedLength(const plat::HttpResult& result) {
  if (!result.has_content_length) return 0;
  return std::strtoll(result.content_length.c_str(), nullptr, 10);
}

}  // namespace

i32 MakeFolders(const std::string& path) {
  size_t sep = path.find_first_of("\\/");
  if (sep == std::string::npos) return path.empty() ? 0 : 1;
  std::string start = path.substr(0, sep);
  std::string rest = path.substr(sep + 1);
  if (!rest.empty() && !(start.empty() || start.back() == ':')) MakeFolder(start);
  for (;;) {
    if (rest.empty()) return 0;
    size_t next = rest.find_first_of("\\/");
    if (next == std::string::npos) return 1;
    // Our folders are joined with "/": the start may be empty for a path that begins at the root.
    start += "/" + rest.substr(0, next);
    rest.erase(0, next + 1);
    MakeFolder(start);
  }
}

namespace {

// Where a downloaded file goes: a fresh file, put in place only once the whole body came.
using StartLocalFile = std::function<plat::Status(plat::NewFile*)>;

// The longest part of a transport error a trace line and an issue line carry.
constexpr size_t kMaxErrorText = 3999;
// A record is at least its tag and its length.
constexpr size_t kMinRecordBytes = 8;

// One download: a file (opened once the status is known to be 2xx), a record into memory, or a body
// read and dropped.
class Transfer {
 public:
  Transfer(const InstallNet& net, const std::string& url_text, const std::string& api_key, const std::string& user,
           const std::string& password, const StartLocalFile& start_file, const std::string& local_path,
           records::QornLibClient* record, DlgAcco* dialog, DownloadBound* bound)
      : net_(net),
        url_text_(url_text),
        api_key_(api_key),
        user_(user),
        password_(password),
        start_file_(start_file),
        local_path_(local_path),
        record_(record),
        dialog_(dialog),
        bound_(bound),
        masker_(api_key, user, password),
        shown_url_(HtmlEscape(url_text)),  // server-given names must not become markup
        file_mode_(static_cast<bool>(start_file)),
        record_mode_(!file_mode_ && record != nullptr),
        limit_(bound != nullptr ? bound->remaining : ~u64{0}) {}

  i32 Run();

 private:
  void Trace(const std::string& line) const {
    if (net_.trace) net_.trace(masker_.Mask(line));
  }
  // Lines that carry a name the server chose: escaped, so that no name starts a line of its own.
  void TraceNamed(const std::string& line) const { Trace(OneTraceLine(line)); }
  void Issue(const std::string& text) const {
    if (dialog_ != nullptr) dialog_->AddIssue(text);
  }
  plat::HttpRequest Request() const;
  // The body sink: false ends the transfer.
  bool Take(i32 status, const char* data, size_t size);
  // Opens the file and bounds it by the free space where it is written; false when it could not be
  // opened.
  bool StartFile();
  void OpenFile();
  i32 OverLimit();
  i32 InternetError(const plat::HttpResult& answer);
  // The whole body came: the file is checked against the announced length and put in place.
  i32 FinishFile(const plat::HttpResult& answer, i64 announced);
  // The whole body came: only a well-formed record reaches the caller.
  i32 FinishRecord();

  const InstallNet& net_;
  const std::string& url_text_;
  const std::string& api_key_;
  const std::string& user_;
  const std::string& password_;
  const StartLocalFile& start_file_;
  const std::string& local_path_;
  records::QornLibClient* const record_;
  DlgAcco* const dialog_;
  DownloadBound* const bound_;
  TraceMasker masker_;
  const std::string shown_url_;
  const bool file_mode_;
  const bool record_mode_;

  plat::NewFile file_;
  bool open_failed_ = false;
  bool write_failed_ = false;
  bool body_too_large_ = false;
  bool started_ = false;
  i64 received_ = 0;
  // The most the file may hold: what the install has left, and the free space once the file is open.
  u64 limit_;
  bool over_limit_ = false;
  bool limit_is_free_space_ = false;
  std::string body_;
};

i32 Transfer::Run() {
  TraceNamed("DownloadUrl: " + url_text_);
  const plat::HttpResult answer = plat::HttpSend(
      Request(), net_.download_limits, [this](i32 status, const char* data, size_t size) { return Take(status, data, size); });
  if (answer.outcome == plat::HttpOutcome::kNoConnection) {
    Trace("Download failed");
    return kDownloadNoAnswer;
  }
  if (over_limit_) return OverLimit();
  if (answer.outcome == plat::HttpOutcome::kInternetError) return InternetError(answer);
  Trace("Request: " + answer.request_headers);
  Trace("Response: " + answer.response_headers);
  if (!plat::IsHttpSuccess(answer.status)) {
    file_.Discard();
    Issue("ERROR. File " + shown_url_ + " returned unexpected HttpCode=" + std::to_string(answer.status));
    Trace("Download failed");
    return kDownloadNoAnswer;
  }
  const i64 announced = AnnouncedLength(answer);
  Trace("Expecting " + std::to_string(announced) + " bytes");
  if (file_mode_) return FinishFile(answer, announced);
  if (!record_mode_) return kDownloadDone;
  return FinishRecord();
}

plat::HttpRequest Transfer::Request() const {
  plat::ParsedUrl url = plat::ParseUrl(url_text_);
  if (url.port == 0) url = plat::ParseUrl("http://" + url_text_);
  if (url.port == 0) url.port = kDefaultHttpPort;
  plat::HttpRequest http;
  http.service = url.service == plat::UrlService::kHttps ? plat::UrlService::kHttps : plat::UrlService::kHttp;
  http.host = url.host;
  http.port = url.port;
  http.path = url.path;
  http.user = user_;
  http.password = password_;
  http.headers = {std::string("Accept: ") + (record_mode_ ? kRecordMediaType : "*/*"), UserAgentWithTime()};
  if (record_mode_) http.headers.push_back(std::string("Content-Type: ") + kRecordMediaType);
  if (!api_key_.empty()) http.headers.push_back("X-Api-Key: " + api_key_);
  return http;
}

bool Transfer::Take(i32 status, const char* data, size_t size) {
  if (!plat::IsHttpSuccess(status)) return true;  // an error page is not the file
  if (!started_) {
    started_ = true;
    if (file_mode_ && !StartFile()) return false;
  }
  if (file_mode_ && static_cast<u64>(received_) + size > limit_) {
    over_limit_ = true;
    return false;
  }
  received_ += static_cast<i64>(size);
  if (file_mode_) {
    if (!plat::WriteAll(file_.fd(), data, size)) {
      write_failed_ = true;
      return false;
    }
  } else if (record_mode_) {
    if (body_.size() + size > kMaxRecordBody) {
      body_too_large_ = true;
      return false;
    }
    body_.append(data, size);
  }
  return true;
}

bool Transfer::StartFile() {
  OpenFile();
  if (open_failed_) return false;
  const u64 free = net_.free_bytes ? net_.free_bytes(file_.fd()) : FreeBytes(file_.fd());
  if (free < limit_) {
    limit_ = free;
    limit_is_free_space_ = true;
  }
  return true;
}

// Owner only, and a new file renamed into place: install files carry keys and passwords, and nothing
// that stands under the name (a link, a hard link, a FIFO) is ever opened for writing.
void Transfer::OpenFile() {
  if (plat::Status st = start_file_(&file_); !st.ok()) {
    TraceNamed("Problem, could not write " + local_path_ + ": " + st.message());
    open_failed_ = true;
  }
}

i32 Transfer::OverLimit() {
  file_.Discard();
  const std::string what = limit_is_free_space_ ? " bytes free where it is written"
                                                : " bytes this install may still download";
  TraceNamed("Problem, " + local_path_ + " would pass the " + std::to_string(limit_) + what);
  Issue("ERROR. File " + shown_url_ + " sent more than the " + std::to_string(limit_) + what +
        "; the part that came was removed");
  return kDownloadLocalFailure;
}

i32 Transfer::InternetError(const plat::HttpResult& answer) {
  file_.Discard();
  std::string error = answer.error.substr(0, kMaxErrorText);
  Trace("Error: " + error);
  Issue("ERROR. File " + shown_url_ + " returned an error <span class='errmsg'>" + HtmlEscape(error) + "</span>");
  return kDownloadInternetError;
}

i32 Transfer::FinishFile(const plat::HttpResult& answer, i64 announced) {
  TraceNamed("Writing to file: " + local_path_);
  if (!started_) OpenFile();  // an empty body: the file is still made
  if (open_failed_) return kDownloadLocalFailure;
  if (write_failed_) {
    file_.Discard();
    TraceNamed("Problem, could not write " + local_path_);
    return kDownloadLocalFailure;
  }
  if (received_ < announced) {
    Trace("Problem, only read " + std::to_string(received_) + " from expected " + std::to_string(announced));
    Issue("ERROR. File " + shown_url_ + " only returned " + std::to_string(received_) + " bytes, expected " +
          std::to_string(announced));
    file_.Discard();
    return kDownloadLocalFailure;
  }
  // The transport keeps a body to its announced length; should one still come longer, it is a lie.
  if (answer.has_content_length && received_ > announced) {
    Trace("Problem, read " + std::to_string(received_) + " where " + std::to_string(announced) + " were announced");
    Issue("ERROR. File " + shown_url_ + " returned " + std::to_string(received_) + " bytes, more than the " +
          std::to_string(announced) + " it announced");
    file_.Discard();
    return kDownloadLocalFailure;
  }
  if (plat::Status st = file_.Commit(); !st.ok()) {
    TraceNamed("Problem, could not write " + local_path_ + ": " + st.message());
    return kDownloadLocalFailure;
  }
  if (bound_ != nullptr) bound_->remaining -= std::min<u64>(bound_->remaining, static_cast<u64>(received_));
  return kDownloadDone;
}

i32 Transfer::FinishRecord() {
  if (body_too_large_) {
    Trace("Problem, record larger than " + std::to_string(kMaxRecordBody) + " bytes");
    return kDownloadLocalFailure;
  }
  if (body_.size() < kMinRecordBytes) return kDownloadLocalFailure;
  // Readers trust a record's own lengths: only a well-formed one reaches the caller.
  records::QornLibClient received_record;
  if (!ReadRecordBody(body_, &received_record)) {
    Trace("invalid record, " + std::to_string(body_.size()) + " bytes");
    return kDownloadLocalFailure;
  }
  record_->AttachTxBuffer(reinterpret_cast<u8*>(body_.data()), static_cast<i32>(body_.size()), 1);
  return kDownloadDone;
}

i32 Download(const InstallNet& net, const std::string& url_text, const std::string& api_key, const std::string& user,
             const std::string& password, const StartLocalFile& start_file, const std::string& local_path,
             records::QornLibClient* record, DlgAcco* dialog, DownloadBound* bound) {
  return Transfer(net, url_text, api_key, user, password, start_file, local_path, record, dialog, bound).Run();
}

}  // namespace

i32 DownloadFile(const InstallNet& net, const std::string& url, const std::string& api_key, const std::string& user,
                 const std::string& password, const plat::HeldFolder& folder, const std::string& leaf,
                 DlgAcco* dialog, DownloadBound* bound) {
  StartLocalFile start = [&](plat::NewFile* file) { return folder.StartFile(leaf, 0600, file); };
  return Download(net, url, api_key, user, password, start, folder.path() + leaf, nullptr, dialog, bound);
}

i32 DownloadFile(const InstallNet& net, const std::string& url, const std::string& api_key, const std::string& user,
                 const std::string& password, const std::string& local_path, records::QornLibClient* record,
                 DlgAcco* dialog, DownloadBound* bound) {
  if (local_path.empty()) return Download(net, url, api_key, user, password, nullptr, "", record, dialog, bound);
  // The folder is made and held once the server sends the file.
  plat::HeldFolder folder;
  StartLocalFile start = [&](plat::NewFile* file) {
    const size_t slash = local_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : local_path.substr(0, slash + 1);
    if (plat::Status st = plat::HeldFolder::Open(dir, true, &folder); !st.ok()) return st;
    return folder.StartFile(local_path.substr(slash == std::string::npos ? 0 : slash + 1), 0600, file);
  };
  return Download(net, url, api_key, user, password, start, local_path, record, dialog, bound);
}

}  // namespace lw::launcher
