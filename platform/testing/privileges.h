// For tests run as root that check what file modes refuse: a forked child gives up the rights that let
// root ignore them, so the check runs in every run instead of skipping.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace plat::test_support {

// Drops, for the calling process, the capabilities that override file modes and ownership
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER). True when they are gone (or were never held).
bool DropFileModeOverride();

// A part of the machine laid out for users a test plays (root only): a folder of its own (0755, made
// under the temporary folder from `stem`, "lwrunx" say) with "tmp", a temporary folder like /tmp
// (01777), and the path "home" (not made). False when it cannot be made.
struct UserMachine {
  std::string root, tmp, home;
};
bool MakeUserMachine(const std::string& stem, UserMachine* out);

// Writes the user list those users see to `path`: the system's, with user `uid` ("lwuser") at `home`,
// or (`listed` false) without that user.
void WriteUserList(const std::string& path, uid_t uid, const std::string& home, bool listed);

// Starts `body` (root only) in a forked child that runs as `uid`, with the user list `passwd` bound over
// /etc/passwd in a mount namespace of its own, no XDG_RUNTIME_DIR, TMPDIR `tmp` and its standard error
// in `err_file`: a user of the machine as the test lays it out. The child dies with the test; its pid.
pid_t StartAsUser(uid_t uid, const std::string& passwd, const std::string& tmp, const std::string& err_file,
                  const std::function<int()>& body);

}  // namespace plat::test_support
