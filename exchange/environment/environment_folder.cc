/*
 * Turns the folder and connection texts of an environment into a folder path. EnvironmentFolder
 * tries the explicit folder, then a ".mdb" path, then the ODBC values, and ends at the first that
 * applies; DatabaseFileFolder looks at the ".mdb" path alone. An empty result means that no folder
 * could be derived.
 */
#include "exchange/environment/environment_folder.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

namespace lw::exchange {

namespace {

constexpr size_t kFieldLimit = 260;
constexpr size_t kNamePartLimit = 87;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         strncasecmp(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

std::string Slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string WithSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

// An empty value passes, and ".." is refused anywhere, so "a..b" fails too.
bool IsPlainNamePart(std::string_view value) {
  if (value.size() > kNamePartLimit || value.find("..") != std::string_view::npos) return false;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string EnvironmentFolder(std::string_view connection, std::string_view folder, bool create) {
  // An overlong folder is dropped before the choice below, so the connection text can still
  // decide.
  if (connection.size() >= kFieldLimit) connection = {};
  if (folder.size() >= kFieldLimit) folder = {};
  if (!folder.empty()) return WithSeparator(Slashes(folder));
  if (connection.empty()) return std::string();
  if (EndsWithNoCase(connection, ".mdb")) {
    const size_t cut = connection.find_last_of("/\\");
    // A bare file name has no folder part to give.
    if (cut == std::string_view::npos) return std::string();
    // The separator is kept: "C:\data\x.mdb" gives "C:/data/".
    return Slashes(connection.substr(0, cut + 1));
  }
  if (!StartsWithNoCase(connection, "ODBC;") && !StartsWithNoCase(connection, "ODBC:")) return std::string();
  std::string_view dsn, database, server;
  // Both accepted prefixes are 5 characters long.
  std::string_view rest = connection.substr(5);
  // Keys may come in any order, the last of a repeated key wins, and a missing one stays empty:
  // "ODBC;DSN=a;DATABASE=b" gives "./a_b_/".
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (StartsWithNoCase(item, "dsn=")) dsn = item.substr(4);
    else if (StartsWithNoCase(item, "database=")) database = item.substr(9);
    else if (StartsWithNoCase(item, "server=")) server = item.substr(7);
  }
  // Must come before the path is built and made: a separator or ".." in a value could lead out of
  // the current folder.
  if (!IsPlainNamePart(dsn) || !IsPlainNamePart(database) || !IsPlainNamePart(server)) return std::string();
  const std::string name = std::string(dsn) + "_" + std::string(database) + "_" + std::string(server);
  const std::string path = "./" + name;
  if (create) (void)::mkdir(path.c_str(), 0700);  // an existing folder is fine
  return path + "/";
}

std::optional<std::string> DatabaseFileFolder(std::string_view connection) {
  if (StartsWithNoCase(connection, "ODBC;") || !EndsWithNoCase(connection, ".mdb")) return std::nullopt;
  const std::string_view head = connection.substr(0, connection.size() - 4);
  const size_t cut = head.find_last_of("/\\");
  // "C:\data\x.mdb" gives "C:/data" without the separator; "x.mdb" and "/x.mdb" both give the
  // empty text.
  if (cut == std::string_view::npos || cut == 0) return std::string();
  return Slashes(head.substr(0, cut));
}

}  // namespace lw::exchange
