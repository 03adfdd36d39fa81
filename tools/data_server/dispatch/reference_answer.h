// The fixture's "DATR" answer: a whole reference table, as a table's cache file holds it.
//   request  1 '8' = global id (looked up in zn_gid; word 5 selects a column elsewhere and is ignored),
//            14 'E' = a row limit (recorded, not applied).
//   answer   "DATR": one '+' "DMEF" per column (11 name, 12 type code as "DMET" gives them, 30/31 limits
//            from zn_meta), field 6 with 4 bytes per column (the type codes), then field 13 's' holding the
//            rows back to back, each one compact value per column (0 null, 4 i32, 16 double, 32 text of
//            u32 length, 33 empty text).
//            Unknown id or table: "QOER" (1 = 1, 2 = 0, 3 = 0).
// Names come from the seed's zn_gid, and are checked against the database's tables before use.
#pragma once

#include <vector>

struct sqlite3;

namespace lw::data_server {

void AnswerReferenceData(sqlite3* db, const std::vector<unsigned char>& request, std::vector<unsigned char>* reply);

}  // namespace lw::data_server
