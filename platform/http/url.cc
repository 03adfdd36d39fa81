/*
 * Splits a URL into service, host, path and port, and joins these back into text. ParseUrl goes
 * from left to right: the scheme sets the default port, the first '/', '?' or '#' ends the
 * authority, and the rest becomes the path. Bad input is reported through port 0, while service
 * and path may still be filled in.
 */
#include "platform/http/url.h"

#include <cctype>

namespace plat {

namespace {

// The prefix must be given in lower case, since only the text is lowered.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The port after the host: the default when none is given, 0 when it is not a number in 1-65535.
u32 ReadPort(const std::string& port_text, u32 default_port) {
  if (port_text.empty()) return default_port;
  u32 port = 0;
  for (char c : port_text) {
    // Testing port before each further digit prevents overflow: at most 65535 is multiplied, so it
    // never exceeds 655359. A number that passes the limit with its last digit, such as 65536, is
    // caught after the loop.
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + static_cast<u32>(c - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace

ParsedUrl ParseUrl(const std::string& text) {
  ParsedUrl out;
  size_t rest = 0;
  u32 default_port = 0;
  if (StartsWithNoCase(text, "https://")) {
    out.service = UrlService::kHttps;
    rest = 8;
    default_port = 443;
  } else if (StartsWithNoCase(text, "http://")) {
    out.service = UrlService::kHttp;
    rest = 7;
    default_port = 80;
  } else {
    return out;  // no scheme we speak: port 0
  }
  size_t end = text.find_first_of("/?#", rest);
  std::string authority = text.substr(rest, end == std::string::npos ? std::string::npos : end - rest);
  if (end != std::string::npos && text[end] != '#') {
    out.path = text.substr(end);
    size_t hash = out.path.find('#');
    if (hash != std::string::npos) out.path.erase(hash);
    if (out.path.empty() || out.path[0] != '/') out.path = std::string("/") + out.path;
  }
  // Credentials in the authority are not ours to send: the caller passes them explicitly.
  size_t at = authority.rfind('@');
  // Cuts at the last '@', so "u:p@x@h:81" leaves "h:81".
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string port_text;
  // Brackets are handled apart because an IPv6 address has colons of its own, which would be taken
  // for the port's.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return ParsedUrl{out.service, "", out.path, 0};
    out.host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return ParsedUrl{out.service, "", out.path, 0};
      port_text = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  out.port = ReadPort(port_text, default_port);
  return out;
}

std::string UrlText(UrlService service, const std::string& host, u32 port, const std::string& path) {
  std::string out = service == UrlService::kHttps ? "https://" : "http://";
  out += host;
  out += ':';
  out += std::to_string(port);
  out += path.empty() || path[0] != '/' ? "/" + path : path;
  return out;
}

}  // namespace plat
