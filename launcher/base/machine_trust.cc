/*
 * Turns up to three small text files into one MachineTrust value and keeps it for the life of the
 * process. ReadMachineTrust takes roots, distrust list and signer name in that order, each through
 * ReadTrustFile, and a failure in one does not stop the next from being read. Failures are not
 * returned: they change the fields so that less is trusted, and their text is gathered in
 * `problem`. LoadMachineTrust has to run before GetMachineTrust can return anything read from
 * disk.
 */
#include "launcher/base/machine_trust.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/crypto/code_verifier.h"
#include "platform/file_trust.h"
#include "platform/unique_fd.h"

namespace lw::launcher {
namespace {

const MachineTrust* g_testTrust = nullptr;
MachineTrust* g_loaded = nullptr;

// An entry no fingerprint reader accepts: it stands for "distrust everything".
constexpr const char* kDistrustAll = "(distrust file refused)";

// The whole file, read through a descriptor that passed the owner and folder checks.
plat::Status ReadTrustFile(const std::string& path, std::string* text) {
  plat::UniqueFd fd;
  if (plat::Status st = plat::OpenTrustSettingFile(path, &fd); !st.ok()) return st;
  text->clear();
  char buf[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plat::ErrnoStatus("read " + path);
    if (n == 0) return plat::Status::Ok();
    text->append(buf, static_cast<size_t>(n));
    // The size is checked after each chunk, so a huge file is given up after at most one 16 KiB
    // buffer beyond the limit. Exactly 4194304 bytes still pass; one more is refused, and the text
    // is emptied so that no cut-off part is used.
    if (text->size() > kMaxTrustFile) {
      text->clear();
      return plat::Status::Error(path + " is larger than a trust file may be (" + std::to_string(kMaxTrustFile) +
                                 " bytes); put only the maker's certificates or fingerprints in it");
    }
  }
}

void AddProblem(MachineTrust* trust, const std::string& text) {
  if (!trust->problem.empty()) trust->problem += "; ";
  trust->problem += text;
}

}  // namespace

std::vector<std::string> ParseDistrustList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool lineStart = true, comment = false;
  for (char c : text) {
    if (c == '\n') {
      lineStart = true;
      comment = false;
    } else if (comment) {
      continue;
    } else if (lineStart && c == '#') {
      comment = true;
      continue;
    }
    // A line break inside a comment also gets here, with `cur` empty, so it adds nothing.
    // Separators leave `lineStart` as it is, which is why an indented '#' still opens a comment,
    // while in "aa #b" the '#' belongs to a second entry, "#b".
    const bool separator = c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (separator) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      continue;
    }
    lineStart = false;
    cur.push_back(c);
  }
  if (!cur.empty() && !comment) out.push_back(cur);
  return out;
}

std::string ParseSignerName(std::string_view text, std::string* why) {
  std::string name;
  int names = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // Counting goes on after the first name so that a second one is noticed. "# x\n  A B \r\n"
    // gives one name, "A B", with its inner blank kept; "A\nB\n" counts two and is refused.
    if (++names == 1) name.assign(line);
  }
  if (names == 1) return name;
  *why = names == 0 ? "it names no signer" : "it names more than one signer (one name, on one line)";
  return std::string();
}

MachineTrust ReadMachineTrust(const MachineTrustPaths& paths) {
  MachineTrust trust;
  trust.rootsFile = paths.roots;
  plat::Status roots = paths.roots.empty() ? plat::Status::Error("no roots file is named")
                                           : ReadTrustFile(paths.roots, &trust.rootsPem);
  if (!roots.ok()) {
    // A read that fails midway leaves the earlier chunks in the text, so they are dropped here.
    trust.rootsPem.clear();
    AddProblem(&trust, "code-signing roots not used, nothing is trusted: " + roots.ToString() +
                           (roots.os_error() == ENOENT ? "; install the maker's roots there (as root, mode 0644)" : ""));
  }
  if (!paths.distrust.empty()) {
    std::string text;
    plat::Status st = ReadTrustFile(paths.distrust, &text);
    if (st.ok()) {
      trust.distrust = ParseDistrustList(text);
      for (const std::string& entry : trust.distrust) {
        if (plat::NormalizeSha256Fingerprint(entry)) continue;
        // The unreadable entry stays in `distrust` as written, beside the good ones; the first
        // such entry is enough to stop the search and is the one named.
        trust.distrustProblem = "distrust list " + paths.distrust + " holds \"" + entry +
                                "\", which is not a SHA-256 fingerprint, so nothing is trusted; fix or remove "
                                "that line (64 hex digits, with or without colons)";
        break;
      }
    } else if (st.os_error() != ENOENT) {
      // Any failure except a missing file ends here, so a list that exists but was refused is not
      // mistaken for an empty one.
      trust.distrust = {kDistrustAll};
      trust.distrustProblem = "distrust list refused, nothing is trusted: " + st.ToString();
    }
    if (!trust.distrustProblem.empty()) AddProblem(&trust, trust.distrustProblem);
  }
  if (!paths.signer.empty()) {
    std::string text;
    plat::Status st = ReadTrustFile(paths.signer, &text);
    if (st.ok()) {
      std::string why;
      trust.signerName = ParseSignerName(text, &why);
      if (trust.signerName.empty())
        AddProblem(&trust, "signer name refused, no signer is the maker: " + paths.signer + ": " + why);
    } else if (st.os_error() != ENOENT) {
      // The field starts out as the built-in name; without this, a refused signer file would
      // quietly fall back to it.
      trust.signerName.clear();
      AddProblem(&trust, "signer name refused, no signer is the maker: " + st.ToString());
    }
  }
  return trust;
}

void LoadMachineTrust(const MachineTrustPaths& paths) {
  static std::once_flag once;
  std::call_once(once, [&paths] {
    // Later calls skip this block even when they pass other paths.
    g_loaded = new MachineTrust(ReadMachineTrust(paths));  // lives as long as the process
    if (!g_loaded->problem.empty()) std::fprintf(stderr, "lumowin: %s\n", g_loaded->problem.c_str());
  });
}

const MachineTrust& GetMachineTrust() {
  if (g_testTrust) return *g_testTrust;
  static const MachineTrust kNothing;
  return g_loaded ? *g_loaded : kNothing;
}

}  // namespace lw::launcher

namespace lw::launcher::testing {

// The pointer is kept, not copied, so the object must outlive its use; null brings back the loaded
// trust.
void SetMachineTrust(const MachineTrust* trust) { g_testTrust = trust; }

}  // namespace lw::launcher::testing
