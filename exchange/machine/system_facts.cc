/*
 * Reads disk, product and network adapter facts from sysfs and renders them as CR LF text in the
 * layout of console tools. Each of the three list functions takes a copy of the facts root, builds
 * its sysfs path from it and reads small files through ReadValue, which passes raw bytes to
 * CleanValue. A missing folder or an unreadable file is not an error: it leads to fewer blocks or
 * lines. The root is the only state shared between calls, and a mutex guards it.
 */
#include "exchange/machine/system_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace lw::exchange {

namespace {

// Longest sysfs value read; real ones are far shorter.
constexpr size_t kValueLimit = 4096;

std::mutex g_root_mutex;
std::string g_root = "/";

// Avoids a doubled slash: "/" gives "/sys/block", while "/tmp/x" gives "/tmp/x/sys/block".
std::string Join(const std::string& root, const std::string& rel) {
  if (!root.empty() && root.back() == '/') return root + rel;
  return root + "/" + rel;
}

// Up to kValueLimit bytes of a file. Non-blocking, so that a FIFO planted in a fixture never hangs us.
bool ReadRaw(const std::string& path, std::vector<u8>* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so what was checked is what gets
  // read. Folders and devices are refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // The buffer starts at the full limit and is cut to the bytes received at the end; anything past
  // the limit is left unread.
  out->resize(kValueLimit);
  size_t got = 0;
  while (got < kValueLimit) {
    const ssize_t n = ::read(fd, out->data() + got, kValueLimit - got);
    // A signal that interrupts the read is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) {
        ::close(fd);
        return false;
      }
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out->resize(got);
  return true;
}

// A value that is empty after trimming counts as a failure, which lets callers move on to another
// source or leave the line out.
bool ReadValue(const std::string& path, std::string* out) {
  std::vector<u8> raw;
  if (!ReadRaw(path, &raw)) return false;
  return internal::CleanValue(reinterpret_cast<const char*>(raw.data()), raw.size(), out) && !out->empty();
}

bool IsLink(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link counts even when its target does not exist.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no particular order; sorting makes the text the same from call to call while the
  // entries stay the same.
  std::sort(names.begin(), names.end());
  return names;
}

bool IsVirtualDisk(const std::string& name) {
  static const char* const kPrefixes[] = {"loop", "ram", "zram", "dm-", "md", "nbd", "sr"};
  for (const char* p : kPrefixes) {
    // rfind with position 0 can match only at the start, so "sr0" is virtual while "xsr" is not.
    if (name.rfind(p, 0) == 0) return true;
  }
  return false;
}

void Line(std::string* text, const char* key, const std::string& value) {
  *text += key;
  *text += '=';
  *text += value;
  *text += "\r\n";
}

}  // namespace

namespace internal {

// Cuts at the first NUL, CR or LF before trimming, so blanks ahead of a line end go too: "  S123
// \n" becomes "S123". It returns true even for an empty result; callers that care must test the
// text.
bool CleanValue(const char* data, size_t size, std::string* out) {
  size_t end = 0;
  while (end < size && data[end] != '\0' && data[end] != '\r' && data[end] != '\n') ++end;
  size_t begin = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  while (begin < end && space(data[begin])) ++begin;
  while (end > begin && space(data[end - 1])) --end;
  out->assign(data + begin, end - begin);
  return true;
}

}  // namespace internal

std::string SerialFromVpdPage80(const u8* data, size_t size) {
  if (size < 4 || data[1] != 0x80) return "";
  // Big-endian: bytes 01 00 mean 256. The next line limits this to the data present after the
  // 4-byte header, so a length that is too large cannot read past the buffer.
  const size_t length = (static_cast<size_t>(data[2]) << 8) | data[3];
  const size_t n = std::min(length, size - 4);
  std::string serial;
  internal::CleanValue(reinterpret_cast<const char*>(data + 4), n, &serial);
  return serial;
}

void SetMachineFactsRoot(const std::string& root) {
  std::lock_guard<std::mutex> hold(g_root_mutex);
  g_root = root.empty() ? "/" : root;
}

// Returns a copy made under the lock, so a caller keeps one root for its whole listing even if
// another thread changes the setting.
std::string MachineFactsRoot() {
  std::lock_guard<std::mutex> hold(g_root_mutex);
  return g_root;
}

std::string DiskDriveListText() {
  const std::string blocks = Join(MachineFactsRoot(), "sys/block");
  // The tool starts with blank lines and ends every block with one.
  std::string text = "\r\n\r\n";
  for (const std::string& name : Entries(blocks)) {
    if (IsVirtualDisk(name)) continue;
    const std::string disk = blocks + "/" + name;
    if (!IsLink(disk + "/device")) continue;
    std::string serial;
    // The sources are tried in order and the first non-empty one wins. The VPD page is read raw
    // because its header is binary and contains NULs, at which CleanValue would stop.
    if (!ReadValue(disk + "/device/serial", &serial) && !ReadValue(disk + "/serial", &serial)) {
      std::vector<u8> page;
      if (ReadRaw(disk + "/device/vpd_pg80", &page)) serial = SerialFromVpdPage80(page.data(), page.size());
    }
    std::string model;
    (void)ReadValue(disk + "/device/model", &model);
    // Keys in the tool's alphabetical order. The block's last line is neither Model nor SerialNumber,
    // as with the tool: the reader closes a block before it looks at the line that precedes a blank.
    Line(&text, "DeviceID", "/dev/" + name);
    Line(&text, "Model", model);
    Line(&text, "Name", name);
    // A disk without a serial or model still gets its block, with nothing after the equals sign;
    // the product list drops such lines instead.
    Line(&text, "SerialNumber", serial);
    Line(&text, "Status", "OK");
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

std::string ProductListText() {
  const std::string dmi = Join(MachineFactsRoot(), "sys/class/dmi/id");
  struct Key {
    const char* key;
    const char* file;
  };
  static const Key kKeys[] = {{"IdentifyingNumber", "product_serial"},
                              {"Name", "product_name"},
                              {"UUID", "product_uuid"},
                              {"Vendor", "sys_vendor"},
                              {"Version", "product_version"}};
  std::string text = "\r\n\r\nCaption=Computer System Product\r\nDescription=Computer System Product\r\n";
  for (const Key& k : kKeys) {
    std::string value;
    // A value that cannot be read or is empty leaves out its line, and the other keys are
    // unaffected.
    if (ReadValue(dmi + "/" + k.file, &value)) Line(&text, k.key, value);
  }
  text += "\r\n\r\n";
  return text;
}

std::string AdapterListText() {
  const std::string net = Join(MachineFactsRoot(), "sys/class/net");
  std::string text = "\r\nWindows IP Configuration\r\n\r\n";
  for (const std::string& name : Entries(net)) {
    if (!IsLink(net + "/" + name + "/device")) continue;
    std::string address;
    if (!ReadValue(net + "/" + name + "/address", &address)) continue;
    // Rewrites the address in the tool's style: 52:54:00:ab:cd:ef becomes 52-54-00-AB-CD-EF.
    std::transform(address.begin(), address.end(), address.begin(), [](char c) {
      if (c == ':') return '-';
      return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    });
    text += "Ethernet adapter " + name + ":\r\n\r\n";
    text += "   Description . . . . . . . . . . . : " + name + "\r\n";
    text += "   Physical Address. . . . . . . . . : " + address + "\r\n";
    text += "\r\n";
  }
  return text;
}

}  // namespace lw::exchange
