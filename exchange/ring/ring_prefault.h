// Page tables ahead of a ring's traffic in this process. A ring's data area is touched in order, each
// page first by one record after another; on some machines every first touch of a page of a shared view
// costs a page fault of tens of microseconds, longer than a whole request. The pages a little ahead of
// the positions this process touches are entered in stretches instead, once per lap of the ring at most.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// `data`/`size`: the ring's data area in this process; [pos, pos + len): ring positions about to be
// touched. Enters the next stretch of pages when the touches come near the end of what was entered.
// Never takes the ring lock (call it before taking it); cheap once the whole area has been entered.
void PrefaultRingAhead(u8* data, u32 size, u32 pos, u32 len);

}  // namespace lw::exchange
