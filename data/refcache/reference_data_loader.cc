/*
 * Settles whether a table's cache file is in place from the state word first, then from the disk,
 * and only then by a request. An answer is classified before it is written, and the present bit is
 * set only once a file has been found or written.
 */
#include "data/refcache/reference_data_loader.h"

#include <sys/stat.h>

#include "data/refcache/reference_cache_file.h"
#include "data/refcache/reference_cache_store.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {

namespace {

constexpr u32 kGlobalIdField = 1;
constexpr u32 kLimitField = 14;
constexpr u32 kRowLimit = 40000;

}  // namespace

void BuildReferenceRequest(records::QornLibClient* request, const i32 id[8]) {
  if (!request) return;
  request->StartRecord("DATR");
  request->AddEightLongs(kGlobalIdField, id);
  request->AddLong(kLimitField, kRowLimit);
}

i32 LoadReferenceData(u32* state, const i32 id[8], const std::string& folder, const ReferenceSender& send) {
  if (!state || !id) return 0;
  if (*state & kReferencePresent) return 1;
  if (*state & kReferenceUnusable) return 0;
  const std::string path = ReferenceCachePath(folder, ReferenceCacheFileName(id));
  struct stat st {};
  // Only a regular file counts, and its content is not examined here; a folder at that path leads
  // on to a request.
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    *state |= kReferencePresent;
    return 1;
  }
  if (!send) return 0;
  records::QornLibClient request;
  BuildReferenceRequest(&request, id);
  std::vector<u8> answer;
  if (!send(&request, &answer)) return 0;
  switch (ClassifyReferenceAnswer(answer.data(), static_cast<i32>(answer.size()))) {
    case ReferenceAnswer::kTransportError: return 0;
    case ReferenceAnswer::kUnusable: *state |= kReferenceUnusable; return 0;
    case ReferenceAnswer::kUsable: break;
  }
  // A failed write leaves both bits clear, so the next call tries again.
  if (!WriteReferenceCacheFile(folder, id, answer.data(), static_cast<i32>(answer.size()))) return 0;
  *state |= kReferencePresent;
  return 1;
}

}  // namespace lw::data
