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

// Entered page tables are not always enough: on some machines the first write through this process's
// view of a page still costs tens of microseconds, which inside the ring lock every other member would
// wait out. An appender calls this before the lock with the positions [pos, pos + len) its record may
// cover: the record's start, a position in each page after it up to its end, and the last word of the
// page after that get an atomic add of zero, which pays that first write and changes no byte that a
// reader or the lock holder sees. Each page is paid once per process (a bit per page in the table): the
// adds are locked operations that wait for their line, up to seven for a 16 KiB record, so the ring's
// steady traffic goes without them. Rings the table does not follow are paid on every call. The table
// knows a ring by its address and size and forgets it once any shared view of the process is unmapped
// (plat::UnmapSharedView), so a ring mapped where another was is paid afresh; a ring still mapped then
// pays its pages once more.
void FirstWritesAhead(u8* data, u32 size, u32 pos, u32 len);

// True once this thread has seen the ring's pages all entered and all their first writes paid in this
// process (a ring the table follows, with no view unmapped since): an appender then calls neither of
// the two above. A few looks at thread-local words.
namespace internal {
bool RingPagesSettled(u8* data, u32 size);
}  // namespace internal

}  // namespace lw::exchange
