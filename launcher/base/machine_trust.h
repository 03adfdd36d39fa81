// The code-signing roots, the distrust list and the maker's signer name: what decides which code runs.
// They come from a machine-wide place that only an administrator writes (paths fixed when the program
// is built, see main.cc), never from a lane: no lane file, kit entry, site file, update or command file
// can add a root, take back a distrust or name another signer as the maker.
//
// Each file is read once, at start, through the descriptor that was checked (plat::OpenTrustSettingFile):
// a regular file (not a link, pipe or device) owned by root or by the launcher's own user, writable by
// nobody but its owner, in a folder that nobody but its owner may write (sticky or not), reached through
// real folders of root or that user. What is read is kept in memory, so a file or folder exchanged later
// changes nothing for this process. A refused file trusts nothing and says why, naming the file, the
// reason and what to do; what to do never makes a file somebody else could have written trusted.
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
  std::string signer;    // text file naming the maker's signer; absent: the built-in name
};

// The maker's signer name built into the program: the simple display name of the maker's code-signing
// certificate, used unless the machine's signer file names another.
inline constexpr const char* kBuiltInSignerName = "Tavelin Ltd";

struct MachineTrust {
  std::string rootsPem;               // empty trusts nothing
  std::string rootsFile;              // where the roots were looked for, for what a refusal says to do
  std::vector<std::string> distrust;  // as written; an entry the check cannot read trusts nothing
  // The signer name that counts as the maker (`EngineSignerName`), compared byte for byte; empty
  // matches nothing.
  std::string signerName = kBuiltInSignerName;
  // Why a file was not used, for a message to whoever looks after the machine; empty when all was read.
  std::string problem;
  // Why the distrust list stops every engine (the file was refused, or an entry in it cannot be read),
  // naming the file and what to do; empty otherwise. Each refused check repeats it.
  std::string distrustProblem;
};

// Largest roots or distrust file that is read; a larger one is refused.
inline constexpr size_t kMaxTrustFile = 4u << 20;

// Reads the files as described above. A missing roots file trusts nothing; a distrust file that
// exists but is refused distrusts everything (an entry that cannot be read stands in the list), as does
// one with an entry that is not a fingerprint; a missing signer file keeps the built-in name, one that
// is refused or does not hold exactly one name leaves the name empty, so that no signer is the maker.
// A file that another user owns, or that others could have written or put in its folder, is never
// taken over: the problem says to remove it and install the maker's file afresh.
MachineTrust ReadMachineTrust(const MachineTrustPaths& paths);

// Fingerprints as a distrust file writes them: separated by ';', ',', blanks or line breaks; a line
// whose first non-blank character is '#' is a comment.
std::vector<std::string> ParseDistrustList(std::string_view text);

// The one signer name of a signer file: the only line that is neither blank nor a comment ('#'),
// without blanks around it and a trailing CR. Empty (and `why` set) when the file names none or more
// than one: a second name never silently wins.
std::string ParseSignerName(std::string_view text, std::string* why);

// Reads the machine's trust files once for this process; later calls change nothing.
void LoadMachineTrust(const MachineTrustPaths& paths);

// What LoadMachineTrust read; nothing trusted when it never ran.
const MachineTrust& GetMachineTrust();

}  // namespace lw::launcher
