// Splitting a URL the way the install code needs it: service, host, object path and port. A text
// without a recognised "scheme://" gives port 0, which callers read as "no scheme given".
#pragma once

#include <string>

#include "platform/types.h"

namespace plat {

enum class UrlService { kOther, kHttp, kHttps };

struct ParsedUrl {
  UrlService service = UrlService::kOther;
  std::string host;
  std::string path = "/";  // the object path with its query; "/" when the URL has none
  u32 port = 0;            // 0: no scheme, or a port that is not a number in 1..65535
};

ParsedUrl ParseUrl(const std::string& text);

// "http://host:port/path" back together (the form libcurl is given).
std::string UrlText(UrlService service, const std::string& host, u32 port, const std::string& path);

}  // namespace plat
