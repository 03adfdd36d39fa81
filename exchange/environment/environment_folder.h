// Data folders of environments, derived from an "ENVR" record's data folder (field 131) and connection
// text (field 130). Both come from the member ring, which any member can write: an ODBC-derived folder
// is made only of plain name parts and only under the current folder. Folders use '/' (a '\' of the
// record's texts becomes '/').
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw::exchange {

// The folder with a trailing '/', or the empty text: field 131 when set; else the folder part of a
// ".mdb" path; else "./<dsn>_<database>_<server>/" of an "ODBC;"/"ODBC:" text, made (mode 0700) when
// `create` is set. Texts of 260 bytes or more count as absent. An ODBC value that is not a plain
// name part (at most 87 characters; no '/', '\', ':', "..", control characters) gives no folder.
std::string EnvironmentFolder(std::string_view connection, std::string_view folder, bool create);

// The database-file folder of a connection text, without its trailing separator: the text up to its
// last separator before ".mdb" ("" when none stands after the first character). Nothing for an
// "ODBC;" text or one that does not end in ".mdb".
std::optional<std::string> DatabaseFileFolder(std::string_view connection);

// A value that may be used as one file-name component.
bool IsPlainNamePart(std::string_view value);

}  // namespace lw::exchange
