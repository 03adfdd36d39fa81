// How the tests (and the data fixture program) reach inside the data libraries. The functions are defined
// in the library they belong to; nothing of the product calls them.
#pragma once

#include "data/journal/qorn_lib_file_dati.h"
#include "data/sitekeys/qorn_lib_key.h"

namespace lw::data::testing {

// An append of more than 8 bytes is written in two parts with `hook` called between them (null: in one),
// so that a test can kill the writer in the middle of a record.
void SetDatiAppendPauseHook(QornLibFileDATI::AppendPauseHook hook);
// Called in QornLibKey::Create after the new files are written, before they are put in place (null:
// nothing).
void SetKeyCreatePauseHook(QornLibKey::CreatePauseHook hook);
// Called with the temporary's path once a reference-data answer is on disk and before the rename over
// the cache file's name (data/refcache/reference_cache_store.h), so that a test can stop a process there
// to show what a crash at that moment leaves (null: nothing).
void SetBeforeRenameHook(void (*hook)(const char* temporary));

}  // namespace lw::data::testing
