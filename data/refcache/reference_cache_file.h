// Names of reference-data cache files. A table's rows, as the data server sent them, are kept in a file
// named after the table's global id: "tmp_w0_w1_w2_w3_w4_0_w6_w7.datf". Word 5 selects a column in a
// step's "gid(" reference and is not part of the table's identity, so it is always written as 0. Older
// versions of the same table differ only in word 7.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::data {

// "tmp_1_2_3_4_5_0_7_8.datf" for the id 1..8; negative words keep their sign.
std::string ReferenceCacheFileName(const i32 id[8]);
// "tmp_1_2_3_4_5_0_7_*.datf": every version of the table.
std::string ReferenceCacheVersionPattern(const i32 id[8]);
// folder + "/" + name; an empty folder is the current one.
std::string ReferenceCachePath(const std::string& folder, const std::string& name);

}  // namespace lw::data
