// How the tests (and the data fixture program) reach inside the data libraries. The functions are defined
// in the library they belong to; nothing of the product calls them.
#pragma once

#include <vector>

#include "data/journal/qorn_lib_file_dati.h"
#include "data/journal_query/qorn_lib_file_dati_query.h"
#include "data/sitekeys/qorn_lib_key.h"

namespace lw::data::testing {

// An append of more than 8 bytes is written in two parts with `hook` called between them (null: in one),
// so that a test can kill the writer in the middle of a record.
void SetDatiAppendPauseHook(void (*hook)());
// Journals above this size on disk are queried in two passes (QornLibFileDATIQuery::kStreamingThreshold
// unless set): set low, the two-pass query runs on a small journal.
void SetStreamingThreshold(QornLibFileDATIQuery* query, i64 bytes);
// Called in QornLibKey::Create after the new files are written, before they are put in place (null:
// nothing).
void SetKeyCreatePauseHook(QornLibKey::CreatePauseHook hook);
// Called with the temporary's path once a reference-data answer is on disk and before the rename over
// the cache file's name (data/refcache/reference_cache_store.h), so that a test can stop a process there
// to show what a crash at that moment leaves (null: nothing).
void SetBeforeRenameHook(void (*hook)(const char* temporary));
// The process-wide fragment cache (data/steps/fragment_cache.h): a bucket's hit counts, head first; and
// every entry dropped (tests and benchmarks start from an empty cache).
std::vector<i32> FragmentCacheHitCounts(u32 bucket);
void ClearFragmentCache();

}  // namespace lw::data::testing
