/*
 * Loads a small settings text from the root of a drive and turns its lines into a name and paths.
 * ReadKitFile leaves the text empty unless it returns kRead, and ParseKitFile makes a KitFile with
 * empty fields from an empty text. Both take the drive root with or without trailing slashes.
 */
#include "launcher/wizard/kit_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lw::launcher {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// With root "/mnt/usb/" and value "\Kits\a" the result is "/mnt/usb/Kits/a".
std::string OnDrive(const std::string& root, std::string_view value) {
  if (!value.empty() && (value[0] == '\\' || value[0] == '/')) value.remove_prefix(1);
  std::string rel(value);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + rel;
}

}  // namespace

KitFile ParseKitFile(std::string_view text, const std::string& drive_root) {
  KitFile kit;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a newline gives npos: the line took all the text, and emptying it ends
    // the loop.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    size_t end = line.find_first_of(" \t=:");
    // Leading blanks are not trimmed, so an indented line has an empty key and is ignored.
    std::string key = Lower(line.substr(0, end));
    std::string_view value = end == std::string_view::npos ? std::string_view() : line.substr(end);
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
    // One separator goes, no more: "name==x" gives "=x".
    if (!value.empty() && (value[0] == '=' || value[0] == ':')) value.remove_prefix(1);
    while (!value.empty() && IsSpace(value[0])) value.remove_prefix(1);
    if (key == "name" || key == "description") {
      kit.name = value;
    } else if (key == "key") {
      kit.key_path = OnDrive(drive_root, value);
    } else if (key == "kit") {
      kit.kit_path = OnDrive(drive_root, value);
    } else if (key == "outputpath") {
      kit.output_path = value;
    }
  }
  return kit;
}

KitRead ReadKitFile(const std::string& drive_root, std::string* text, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  *error = 0;
  text->clear();
  std::string path = drive_root;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/";
  path += kKitFileName;
  // O_NOFOLLOW makes the open fail when the file itself is a link; O_NONBLOCK keeps a FIFO with no
  // writer from hanging it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return KitRead::kNone;
  }
  struct stat st;
  KitRead result = KitRead::kNone;
  *error = EINVAL;
  // Checked on the open descriptor, so the file tested is the file read. EINVAL stands if any of
  // the three tests fails.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxKitFileSize)) {
    result = KitRead::kRead;
    *error = 0;
    char buf[4096];
    // With `<=`, a file of exactly 65536 bytes gets one more read, which tells its end from
    // further growth.
    while (text->size() <= kMaxKitFileSize) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = errno;
        result = KitRead::kReadError;
        break;
      }
      if (n == 0) break;
      text->append(buf, static_cast<size_t>(n));
    }
    // A file that grew past the limit while it was read is not one we read.
    if (result == KitRead::kRead && text->size() > kMaxKitFileSize) {
      result = KitRead::kNone;
      *error = EFBIG;
    }
  }
  close(fd);
  // Drops the part read before an error or an overrun.
  if (result != KitRead::kRead) text->clear();
  return result;
}

}  // namespace lw::launcher
