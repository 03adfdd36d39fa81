// The environment count of the control file `zun.ctl`: the value of its first line
// "system:environmentcount=<n>" (letters in any case) whose value is not -1.
#pragma once

#include <cstdio>

#include "platform/types.h"

namespace lw::exchange {

// 0 when the file or the line is missing, or the value is negative; values above the pool's bound are
// taken as that bound. Lines are read 3999 characters at a time.
i32 ReadEnvironmentCount(FILE* file);
i32 ReadEnvironmentCountFile(const char* path);

}  // namespace lw::exchange
