// Side files of exchange requests: a request record too large for the request ring goes to a
// ".reqdata" file, and a server may hand a large reply over in a ".replydata" file. They live in one spool
// folder shared by the exchange's members (a private folder: the runtime folder's "exchange", or a
// setting), never in a process's current folder. Names come from other processes' records, so a reply
// file is opened only when the path is exactly "<spool>/QETfr_<n>_<n>_<n>.replydata" and the file is a
// regular file that is no link: no member can make a client read or delete any other file.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/types.h"
#include "platform/unique_fd.h"

namespace lw::exchange {

// The spool folder now in force (the setting, else RuntimeFolder() + "/exchange"); an empty text
// restores the default.
std::string ExchangeSpoolFolder();
void SetExchangeSpoolFolder(const std::string& folder);
// Opens the spool folder through the runtime folder's checks (plat::OpenCheckedFolder), making it when
// missing with `make`. Side files are made, read and removed through this descriptor only.
plat::Status OpenExchangeSpoolFolder(bool make, plat::UniqueFd* out);
// The file name of a spool path (see IsSpoolReplyPath / IsSpoolRequestPath): what follows the folder.
std::string SpoolFileName(const std::string& path);

// "QETfr_<pid>_<tid>_<counter><suffix>".
std::string SideFileName(u32 pid, u32 tid, u32 counter, const char* suffix);

// The next value of the process's side-file counter (shared by request and reply files).
u32 NextSideFileCounter();

// Writes `bytes` into a new side file of the spool folder (made when missing, checked as private),
// created exclusively, 0600 (0660 with the runtime group). The full path, or empty on failure (nothing
// left behind). This one takes the name it is given.
std::string WriteRequestSideFile(const u8* bytes, size_t n, u32 pid, u32 tid, u32 counter);
// The same under this thread's name with the next counter value, taking the next one while a name
// exists already (left by an ended process with the same id): a request file, and a reply file (for
// the serving side).
std::string WriteRequestSideFile(const u8* bytes, size_t n);
std::string WriteReplySideFile(const u8* bytes, size_t n);

// Whether `path` is a reply (request) file name directly in the spool folder.
bool IsSpoolReplyPath(const std::string& path);
bool IsSpoolRequestPath(const std::string& path);
// Reads and deletes the reply file `path` (see IsSpoolReplyPath); false, leaving the file alone, for any
// other path, and false when it cannot be read or is larger than `max_bytes`.
bool TakeReplyFile(const std::string& path, size_t max_bytes, std::vector<u8>* out);
// Removes a side file this process wrote (a spool path), through the checked spool folder.
void RemoveSpoolFile(const std::string& path);

// Removes the side files of our user in the spool folder that are named after an ended process: request
// files at once (their request went with their client), reply files once they are `reply_grace_ms` old
// (a living client may still be about to take one whose server has ended). A process that took up the
// same pid keeps such files alive until it ends too. Returns how many went.
int RemoveSideFilesOfEndedProcesses(u32 reply_grace_ms);

// Removes the reply file `path` this process wrote when it is still there (its client ended without
// taking it). False for a path that is no reply file of the spool folder.
bool RemoveUntakenReplyFile(const std::string& path);

}  // namespace lw::exchange
