/*
 * Forms a request record for one file of a site and hands its bytes to the sink before returning,
 * and holds two small comparison helpers. FetchFile reads the site id and file name as they stand
 * at the call, so both are set first. It does not look at HasSite; a caller that needs a site has
 * to test that itself.
 */
#include "data/fetch/qorn_lib_distributed.h"

#include <cstring>

#include "foundation/encoding/ascii.h"
#include "foundation/values/base32.h"
#include "foundation/values/unique_id.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {

void QornLibDistributed::SetSitePreset(i32 code) {
  if (code != 128) return;
  SiteId[0] = 2;
  SiteId[1] = 1;
  SiteId[2] = 128;
  SiteId[3] = 1;
  HasSite = 1;
}

void QornLibDistributed::SetFileName(const char* name) {
  // Clearing the whole buffer keeps the last byte NUL after strncpy, and makes a null name an
  // empty one.
  std::memset(FileName, 0, sizeof FileName);
  if (name) std::strncpy(FileName, name, sizeof FileName - 1);
}

void QornLibDistributed::FetchFile() {
  records::QornLibClient request;
  request.StartRecord("DATQ");
  u8 id[foundation::kUniqueIdSize];
  foundation::MakeUniqueId(id);
  char text[64] = {};
  foundation::EncodeBase32(id, foundation::kUniqueIdSize, text);
  request.AddCString(100, text);
  // The site id goes with the writers' duplicate check, as every 'Q' field does.
  request.SetDuplicateCheck(1);
  request.AddFourLongs(101, SiteId);
  request.SetDuplicateCheck(0);
  request.AddString(102, reinterpret_cast<const u8*>(FileName),
                    static_cast<i32>(strnlen(FileName, sizeof FileName)));
  if (sink_ && !request.GetWriteFault()) sink_(request.GetTxBuffer(), request.GetTxLength());
}

i32 EqualsNoCase(const char* a, const char* b, i32 n) {
  if (n <= 0) return 1;
  if (!a || !b) return a == b ? 1 : 0;
  for (i32 i = 0; i < n; ++i) {
    const char ca = foundation::ToLowerAscii(a[i]);
    const char cb = foundation::ToLowerAscii(b[i]);
    if (ca != cb) return 0;
    // The two bytes are equal here, so a zero ends both texts and nothing past the NULs is read.
    if (ca == 0) return 1;
  }
  return 1;
}

// Example: for a = 12, b = 12345 goes 1234, 123, 12 and matches; for a = 13 it reaches 12, already
// smaller, and gives 0.
i32 IsDecimalPrefix(i32 a, i32 b) {
  if (a == b) return 1;
  if (b < 1 || b < a) return 0;
  // b only shrinks, and once it is 0 it stays 0: a negative a is never reached.
  while (b > 0) {
    b /= 10;
    if (b == a) return 1;
    if (b < a) return 0;
  }
  return 0;
}

}  // namespace lw::data
