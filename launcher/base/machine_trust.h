// The code-signing roots and the distrust list: what decides which code runs. They come from a
// machine-wide place that only an administrator writes (paths fixed when the program is built, see
// main.cc), never from a lane: no lane file, kit entry, site file, update or command file can add a
// root or take back a distrust.
//
// Each file is read once, at start, through the descriptor that was checked: a regular file (not a
// link, pipe or device) owned by root or by the launcher's own user, writable by nobody but its
// owner, in folders that only root or that user can change. What is read is kept in memory, so a
// file or folder exchanged later changes nothing for this process.
//
// Thread safety: LoadMachineTrust runs before any thread starts; GetMachineTrust is read-only after.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lw::launcher {

struct MachineTrustPaths {
  std::string roots;     // PEM file of the maker's code-signing root(s)
  std::string distrust;  // text file of SHA-256 fingerprints never to trust; absent: none
};

struct MachineTrust {
  std::string rootsPem;               // empty trusts nothing
  std::vector<std::string> distrust;  // as written; an entry the check cannot read trusts nothing
  // Why a file was not used, for a message to whoever looks after the machine; empty when all was read.
  std::string problem;
};

// Largest roots or distrust file that is read; a larger one is refused.
inline constexpr size_t kMaxTrustFile = 4u << 20;

// Reads both files as described above. A missing roots file trusts nothing; a distrust file that
// exists but is refused distrusts everything (an entry that cannot be read stands in the list).
MachineTrust ReadMachineTrust(const MachineTrustPaths& paths);

// Fingerprints as a distrust file writes them: separated by ';', ',', blanks or line breaks; a line
// whose first non-blank character is '#' is a comment.
std::vector<std::string> ParseDistrustList(std::string_view text);

// Reads the machine's trust files once for this process; later calls change nothing.
void LoadMachineTrust(const MachineTrustPaths& paths);

// What LoadMachineTrust read; nothing trusted when it never ran.
const MachineTrust& GetMachineTrust();

// Tests only: the trust GetMachineTrust returns until reset with nullptr. Not thread-safe.
void SetMachineTrustForTesting(const MachineTrust* trust);

}  // namespace lw::launcher
