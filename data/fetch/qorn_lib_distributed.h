// QornLibDistributed: asks for a data file of a site that is missing on this computer. A journal that
// cannot open a file for reading asks its fetcher once and then tries the open again.
//
// The request ("DATQ": 100 a new unique id as base-32 text, 101 the 16-byte site id, 102 the file name) is
// formed and handed to the request sink. No transport carries it yet: without a sink the request is
// dropped, and the journal's second open attempt follows at once. The sink is where a transport plugs in
// (and where tests look at the bytes).
#pragma once

#include <functional>

#include "platform/types.h"

namespace lw::data {

class QornLibDistributed {
 public:
  static constexpr i32 kFileNameSize = 88;
  static constexpr i32 kDefaultTimeoutMs = 180000;

  // Receives the bytes of each request formed (valid only during the call).
  using RequestSink = std::function<void(const u8* record, i32 length)>;

  QornLibDistributed() = default;
  virtual ~QornLibDistributed() = default;

  // Code 128 sets the site id to the words 2, 1, 128, 1 and marks the site set; other codes change nothing.
  void SetSitePreset(i32 code);
  void MarkSiteSet(i32 /*unused*/) { HasSite = 1; }
  i32 SetUserValue(i32 value) { return UserValue = value; }

  // Forms the "DATQ" request for FileName and gives it to the sink; nothing is waited for.
  void FetchFile();
  void SetRequestSink(RequestSink sink) { sink_ = std::move(sink); }

  // The file name as text (at most 87 characters kept).
  void SetFileName(const char* name);

  i32 HasSite = 0;
  u32 SiteId[4] = {};
  char FileName[kFileNameSize] = {};
  i32 Mode = 1;
  i32 TimeoutMs = kDefaultTimeoutMs;
  i32 UserValue = 0;

 private:
  RequestSink sink_;
};

// 1 when the first n bytes of a and b are equal with ASCII letters compared without case (both texts end
// at their NUL; bytes from 0x80 compare exactly, whatever the process locale says), else 0.
i32 EqualsNoCase(const char* a, const char* b, i32 n);

// 1 when a's decimal digits begin b's (a == b, or b divided by 10 repeatedly reaches a), else 0.
i32 IsDecimalPrefix(i32 a, i32 b);

}  // namespace lw::data
