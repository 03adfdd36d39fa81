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

i32 Download(const InstallNet& net, const std::string& url_text, const std::string& api_key, const std::string& user,
             const std::string& password, const StartLocalFile& start_file, const std::string& local_path,
             records::QornLibClient* record, DlgAcco* dialog, DownloadBound* bound) {
  TraceMasker masker(api_key, user, password);
  auto trace = [&](const std::string& line) {
    if (net.trace) net.trace(masker.Mask(line));
  };
  // Lines that carry a name the server chose: escaped, so that no name starts a line of its own.
  auto trace_named = [&](const std::string& line) { trace(OneTraceLine(line)); };
  auto issue = [&](const std::string& text) {
    if (dialog != nullptr) dialog->AddIssue(text);
  };
  const std::string shown_url = HtmlEscape(url_text);  // server-given names must not become markup
  const bool file_mode = static_cast<bool>(start_file);
  const bool record_mode = !file_mode && record != nullptr;

  trace_named("DownloadUrl: " + url_text);
  plat::ParsedUrl url = plat::ParseUrl(url_text);
  if (url.port == 0) url = plat::ParseUrl("http://" + url_text);
  if (url.port == 0) url.port = 80;
  plat::HttpRequest http;
  http.service = url.service == plat::UrlService::kHttps ? plat::UrlService::kHttps : plat::UrlService::kHttp;
  http.host = url.host;
  http.port = url.port;
  http.path = url.path;
  http.user = user;
  http.password = password;
  http.headers = {std::string("Accept: ") + (record_mode ? kRecordMediaType : "*/*"), UserAgentWithTime()};
  if (record_mode) http.headers.push_back(std::string("Content-Type: ") + kRecordMediaType);
  if (!api_key.empty()) http.headers.push_back("X-Api-Key: " + api_key);

  // The body goes to the file (opened once the status is known to be 2xx) or into memory.
  plat::NewFile file;
  bool open_failed = false;
  bool write_failed = false;
  bool body_too_large = false;
  bool started = false;
  i64 received = 0;
  // The most the file may hold: what the install has left, and the free space once the file is open.
  u64 limit = bound != nullptr ? bound->remaining : ~u64{0};
  bool over_limit = false;
  bool limit_is_free_space = false;
  std::string body;
  plat::HttpResult answer;
  // Owner only, and a new file renamed into place: install files carry keys and passwords, and nothing
  // that stands under the name (a link, a hard link, a FIFO) is ever opened for writing.
  auto open_file = [&] {
    if (plat::Status st = start_file(&file); !st.ok()) {
      trace_named("Problem, could not write " + local_path + ": " + st.message());
      open_failed = true;
    }
  };
  auto sink = [&](i32 status, const char* data, size_t size) -> bool {
    if (!plat::IsHttpSuccess(status)) return true;  // an error page is not the file
    if (!started) {
      started = true;
      if (file_mode) {
        open_file();
        if (open_failed) return false;
        const u64 free = net.free_bytes ? net.free_bytes(file.fd()) : FreeBytes(file.fd());
        if (free < limit) {
          limit = free;
          limit_is_free_space = true;
        }
      }
    }
    if (file_mode && static_cast<u64>(received) + size > limit) {
      over_limit = true;
      return false;
    }
    received += static_cast<i64>(size);
    if (file_mode) {
      if (!plat::WriteAll(file.fd(), data, size)) {
        write_failed = true;
        return false;
      }
    } else if (record_mode) {
      if (body.size() + size > kMaxRecordBody) {
        body_too_large = true;
        return false;
      }
      body.append(data, size);
    }
    return true;
  };
  answer = plat::HttpSend(http, net.download_limits, sink);
  if (answer.outcome == plat::HttpOutcome::kNoConnection) {
    trace("Download failed");
    return kDownloadNoAnswer;
  }
  auto drop_file = [&] { file.Discard(); };
  if (over_limit) {
    drop_file();
    const std::string what = limit_is_free_space ? " bytes free where it is written"
                                                 : " bytes this install may still download";
    trace_named("Problem, " + local_path + " would pass the " + std::to_string(limit) + what);
    issue("ERROR. File " + shown_url + " sent more than the " + std::to_string(limit) + what +
          "; the part that came was removed");
    return kDownloadLocalFailure;
  }
  if (answer.outcome == plat::HttpOutcome::kInternetError) {
    drop_file();
    std::string error = answer.error.substr(0, 3999);
    trace("Error: " + error);
    issue("ERROR. File " + shown_url + " returned an error <span class='errmsg'>" + HtmlEscape(error) + "</span>");
    return kDownloadInternetError;
  }
  trace("Request: " + answer.request_headers);
  trace("Response: " + answer.response_headers);
  if (!plat::IsHttpSuccess(answer.status)) {
    drop_file();
    issue("ERROR. File " + shown_url + " returned unexpected HttpCode=" + std::to_string(answer.status));
    trace("Download failed");
    return kDownloadNoAnswer;
  }
  i64 announced = AnnouncedLength(answer);
  trace("Expecting " + std::to_string(announced) + " bytes");
  if (file_mode) {
    trace_named("Writing to file: " + local_path);
    if (!started) open_file();  // an empty body: the file is still made
    if (open_failed) return kDownloadLocalFailure;
    if (write_failed) {
      drop_file();
      trace_named("Problem, could not write " + local_path);
      return kDownloadLocalFailure;
    }
    if (received < announced) {
      trace("Problem, only read " + std::to_string(received) + " from expected " + std::to_string(announced));
      issue("ERROR. File " + shown_url + " only returned " + std::to_string(received) + " bytes, expected " +
            std::to_string(announced));
      drop_file();
      return kDownloadLocalFailure;
    }
    // The transport keeps a body to its announced length; should one still come longer, it is a lie.
    if (answer.has_content_length && received > announced) {
      trace("Problem, read " + std::to_string(received) + " where " + std::to_string(announced) + " were announced");
      issue("ERROR. File " + shown_url + " returned " + std::to_string(received) + " bytes, more than the " +
            std::to_string(announced) + " it announced");
      drop_file();
      return kDownloadLocalFailure;
    }
    if (plat::Status st = file.Commit(); !st.ok()) {
      trace_named("Problem, could not write " + local_path + ": " + st.message());
      return kDownloadLocalFailure;
    }
    if (bound != nullptr) bound->remaining -= std::min<u64>(bound->remaining, static_cast<u64>(received));
    return kDownloadDone;
  }
  if (!record_mode) return kDownloadDone;
  if (body_too_large) {
    trace("Problem, record larger than " + std::to_string(kMaxRecordBody) + " bytes");
    return kDownloadLocalFailure;
  }
  if (body.size() < 8) return kDownloadLocalFailure;
  // Readers trust a record's own lengths: only a well-formed one reaches the caller.
  records::QornLibClient received_record;
  if (!ReadRecordBody(body, &received_record)) {
    trace("invalid record, " + std::to_string(body.size()) + " bytes");
    return kDownloadLocalFailure;
  }
  record->AttachTxBuffer(reinterpret_cast<u8*>(body.data()), static_cast<i32>(body.size()), 1);
  return kDownloadDone;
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
