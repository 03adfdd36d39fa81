// libFuzzer target: a journal of arbitrary bytes through the reader's checked walk, then one of the
// finders, the whole and last reads or the tail walk of an append open. Built with -DLW_FUZZ=ON and
// clang; the saved inputs are replayed in every build.
// fuzz-max-len: 32768
// fuzz-reaches: lw::data::QornLibFileDATI::FieldsRunToEnd
// fuzz-reaches: lw::data::QornLibFileDATI::WholeAt
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "data/journal/memfd_path.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "foundation/values/field_value.h"

using lw::data::QornLibFileDATI;
using lw::records::QornLibClient;

// What an input needs is made once and kept: the in-memory file (refilled), the readers and the
// clients. Opening a journal forgets what the last one held (its position, size and scans), and every
// client is emptied before it is used, so one input never decides how the next is read; their buffers
// (the reader's read cache among them) are not made and wiped again for every input.
struct Kept {
  lw::data::fuzz_support::MemoryFile file;
  std::string path = file.path();
  QornLibFileDATI reader;
  QornLibFileDATI appender;
  QornLibClient record;
  QornLibClient all;
  QornLibClient lastOnes;
  // The append open refuses a path that is a link (as /proc/self/fd/N is), so its tail walk gets a real
  // file, in a folder of its own that is emptied after every input and removed at exit. The file is one
  // unnamed file written over and given the name for each input: making a file for every input cost more
  // than the walk (a file system without unnamed files gets a new one each time).
  std::string folder = MakeFolder();
  std::string appendPath = folder + "/j.dati";
  int unnamed = folder.empty() ? -1 : ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);

  static std::string MakeFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lw-journal-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::string();
    return pattern;
  }
};

// The bytes as a file at `path`; false when they could not all be written.
static bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  return done == size;
}

// The bytes as the unnamed file fd (written over, then cut to size), named `path`; false when they could
// not all be written or the name not given.
static bool NameFile(int fd, const std::string& path, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

static std::string& kept_folder() {
  static std::string folder;
  return folder;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Kept* const kept = [] {
    Kept* k = new Kept;
    // Set before the handler is registered: statics go in the reverse order, so it outlives the handler.
    kept_folder() = k->folder;
    std::atexit([] { ::rmdir(kept_folder().c_str()); });
    return k;
  }();
  if (!kept->file.ok() || !kept->file.Refill(data, size)) return 0;
  const char* const path = kept->path.c_str();
  QornLibFileDATI& j = kept->reader;
  if (!j.OpenRead(path)) return 0;
  QornLibClient& r = kept->record;
  r.Clear();
  i64 last = -1;
  i64 at = 0;
  size_t delivered = 0;
  // Every record delivered lies inside the file, after the one before it.
  while (j.ReadNext(&r, 0, &at)) {
    if (at <= last || at + r.GetTxLength() > j.FileSize || r.GetTxLength() < 8) std::abort();
    last = at;
    ++delivered;
  }
  if (delivered > size / 8) std::abort();

  // One more walk over the same reader, chosen by the input's last byte (which stays part of the file):
  // each is a pass over what the first walk already learnt of the damage, and one input that made all of
  // them would cost ten passes where the fuzzer gains as much from ten inputs.
  lw::foundation::FieldValue five;
  switch ((size != 0 ? data[size - 1] : 0) % 10) {
    case 0:
      j.Rewind();
      while (j.ReadNext(&r, 1)) {
      }
      break;
    case 1:
      j.FindByName("r1", &r);
      break;
    case 2:
      j.Rewind();
      while (j.ReadNextImage(&r)) {
      }
      break;
    case 3:
      j.Rewind();
      while (j.FindNextByTag("DATI", &r)) {
      }
      break;
    case 4:
      j.Rewind();
      while (j.FindNextByTagAndText("DATI", &r, 8, "abc")) {
      }
      break;
    case 5:
      j.Rewind();
      while (j.FindNextWhereText(&r, 100, "5")) {
      }
      break;
    case 6:
      five.SetLong(5);
      j.Rewind();
      while (j.FindNextWhere(100, five, nullptr, &r)) {
      }
      j.ExistsNumber(100, 5);
      break;
    case 7: {
      QornLibClient& all = kept->all;
      all.Clear();
      j.ReadAll(&all);
      break;
    }
    case 8: {
      j.Rewind();
      QornLibClient& lastOnes = kept->lastOnes;
      lastOnes.Clear();
      lastOnes.StartRecord("ARAY");
      j.ReadLast(3, &lastOnes);
      break;
    }
    default: {
      j.Close();
      // The append open walks the headers and may cut a torn tail (of a copy of the input).
      const bool written = kept->unnamed >= 0 ? NameFile(kept->unnamed, kept->appendPath, data, size)
                                              : !kept->folder.empty() && WriteFile(kept->appendPath, data, size);
      if (!written) {
        ::unlink(kept->appendPath.c_str());
        break;
      }
      QornLibFileDATI& w = kept->appender;
      if (w.OpenAppend(kept->appendPath.c_str(), 0) && w.FileSize > static_cast<i64>(size)) std::abort();
      w.Close();
      ::unlink(kept->appendPath.c_str());
      break;
    }
  }
  j.Close();
  return 0;
}
