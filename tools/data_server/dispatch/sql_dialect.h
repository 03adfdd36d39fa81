// The data server's SQL dialect rewritten for SQLite, for the fixture's "SQL1" answers:
//   jov$date(<bare date text>)  ->  jov$date('<the text, quotes doubled>')   (a registered function)
//   <x> = '<lit>' ignore case   ->  <x> = '<lit>' COLLATE NOCASE
//   <x> like '<lit>' ignore case ->  lower(<x>) like lower('<lit>')
// The text is tokenized first: '...' literals (with '' inside) and "--" comments are copied untouched, and
// rewrites apply only to the tokens between them, so the shim never moves text into or out of a literal.
// The schema "zn" is an attached database, and plain "like" is made case-sensitive, as the dialect has it.
#pragma once

#include <string>

struct sqlite3;

namespace lw::data_server {

std::string RewriteDialect(const std::string& sql);

// Attaches the schema "zn", makes "like" case-sensitive and registers jov$date. 0 or an SQLite code.
int PrepareDialect(sqlite3* db);

// The date function's reading: "today", "yesterday" (UTC), d-mon-yyyy, yyyy-mm-dd or dd/mm/yyyy, an
// optional time of day (ignored), then optional offsets "[+Nd]" / "[-Nd]". "YYYY-MM-DD", or "" when the
// text is none of these.
std::string ReadDialectDate(const std::string& text, long long now);

}  // namespace lw::data_server
