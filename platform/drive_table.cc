/*
 * Finds the mount points that sit on removable disks by joining two sources on the "major:minor"
 * device number. The mount table gives each mount's number and path; sysfs gives the numbers of
 * the removable block devices. Both public queries parse the table first and scan sysfs only when
 * a mount with a non-zero major makes it worthwhile. Nothing is cached, so two calls may differ
 * when a drive comes or goes between them. A source that cannot be opened counts as empty, not as
 * an error.
 */
#include "platform/drive_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <set>

namespace plat {

namespace {

// The mount table is a few KiB; a larger file is cut, never read without limit.
constexpr size_t kMaxMountInfo = 4u << 20;
constexpr size_t kMaxSysFile = 256;

std::string ReadSmallFile(const std::string& path, size_t limit) {
  std::string out;
  // O_NONBLOCK keeps open from waiting when the path names a FIFO without a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < limit) {
    // The last read is cut to what the limit leaves: with a limit of 256, the first call asks for
    // 256 bytes, not 4096.
    ssize_t n = read(fd, buf, sizeof buf < limit - out.size() ? sizeof buf : limit - out.size());
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::string DecodeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte (\377 is 255). \040 gives 0 * 64
    // + 4 * 8 + 0 = 32, a space. A backslash that starts no full escape is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
        s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ParseU32(std::string_view s, u32* v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "8x"; empty or too large numbers fail through ec.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text, size_t max_entries) {
  std::vector<MountEntry> out;
  while (!text.empty() && out.size() < max_entries) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // id parent major:minor root mount-point ...
    std::string_view fields[5];
    size_t n = 0, pos = 0;
    while (n < 5 && pos < line.size()) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      size_t end = line.find(' ', pos);
      if (end == std::string_view::npos) end = line.size();
      if (end > pos) fields[n++] = line.substr(pos, end - pos);
      pos = end;
    }
    if (n < 5) continue;
    size_t colon = fields[2].find(':');
    if (colon == std::string_view::npos) continue;
    MountEntry e;
    if (!ParseU32(fields[2].substr(0, colon), &e.major) || !ParseU32(fields[2].substr(colon + 1), &e.minor)) continue;
    e.mount_point = DecodeOctal(fields[4]);
    if (e.mount_point.empty() || e.mount_point[0] != '/') continue;
    out.push_back(std::move(e));
  }
  return out;
}

DriveTable::DriveTable(std::string mountinfo_file, std::string sys_block_dir)
    : mountinfo_file_(std::move(mountinfo_file)), sys_block_dir_(std::move(sys_block_dir)) {}

std::vector<MountEntry> DriveTable::Mounts() const {
  return ParseMountInfo(ReadSmallFile(mountinfo_file_, kMaxMountInfo));
}

std::set<std::string> DriveTable::RemovableDevices() const {
  std::set<std::string> out;
  DIR* dir = opendir(sys_block_dir_.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string entry = sys_block_dir_ + "/" + e->d_name;
    std::string dev = ReadSmallFile(entry + "/dev", kMaxSysFile);
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
    if (dev.empty()) continue;
    // A partition's removable flag and bus are those of its disk, the folder above it.
    char real[PATH_MAX];
    std::string disk = entry;
    // The disk's folder shows only in the resolved path: for .../sda/sda1 with a "partition" file,
    // the last name is cut and .../sda is asked. If resolving fails, the entry's own path serves.
    if (realpath(entry.c_str(), real) != nullptr) {
      disk = real;
      struct stat st;
      if (stat((disk + "/partition").c_str(), &st) == 0) disk = disk.substr(0, disk.rfind('/'));
    }
    std::string flag = ReadSmallFile(disk + "/removable", kMaxSysFile);
    // The path test catches USB disks that report 0 in "removable".
    if ((!flag.empty() && flag[0] == '1') || disk.find("/usb") != std::string::npos) out.insert(dev);
  }
  closedir(dir);
  return out;
}

namespace {

// Must match the text of sysfs "dev" files exactly, since the set is searched by string: 8 and 1
// give "8:1".
std::string DevOf(const MountEntry& m) { return std::to_string(m.major) + ":" + std::to_string(m.minor); }

}  // namespace

std::vector<std::string> DriveTable::RemovableRoots() const {
  std::vector<std::string> out;
  std::vector<MountEntry> mounts = Mounts();
  // Mounts without a block device (major 0: proc, tmpfs, ...) never need sysfs.
  bool any_block = false;
  for (const MountEntry& m : mounts) any_block = any_block || m.major != 0;
  if (!any_block) return out;
  std::set<std::string> removable = RemovableDevices();
  // The last mount on a point is the one that shows; points keep the order they first appear in.
  std::map<std::string, const MountEntry*> shown;
  std::vector<std::string> order;
  for (const MountEntry& m : mounts) {
    if (!shown.count(m.mount_point)) order.push_back(m.mount_point);
    // A later mount replaces the earlier one, so a tmpfs mounted over a stick hides it and the
    // point is dropped below. The pointers stay valid because `mounts` is not changed after this.
    shown[m.mount_point] = &m;
  }
  for (const std::string& point : order) {
    const MountEntry& m = *shown[point];
    if (m.major != 0 && removable.count(DevOf(m))) out.push_back(point);
  }
  return out;
}

DriveType DriveTable::TypeOf(const std::string& root) const {
  // The last mount on a point is the one that shows.
  const MountEntry* last = nullptr;
  std::vector<MountEntry> mounts = Mounts();
  for (const MountEntry& m : mounts) {
    // Compared as plain text, so a trailing '/' in `root` finds nothing.
    if (m.mount_point == root) last = &m;
  }
  if (last == nullptr) return DriveType::kNotPresent;
  if (last->major == 0) return DriveType::kOther;
  return RemovableDevices().count(DevOf(*last)) ? DriveType::kRemovable : DriveType::kOther;
}

}  // namespace plat
