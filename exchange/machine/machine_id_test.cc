/*
 * Tests the machine identity by working out its parts independently and comparing them at their
 * byte offsets. The direct tests feed ComputeMachineIdFor chosen folders and names, the record
 * test decodes the text back to bytes, and the last test runs the computation in child processes,
 * because the working folder belongs to a whole process.
 */
#include "exchange/machine/machine_id.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "exchange/machine/volume_serial.h"
#include "exchange/testing/exchange_test_util.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/values/base32.h"
#include "platform/host_names.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

using foundation::LoadU16;
using foundation::LoadU32;

TEST(MachineId, BytesComeFromTheFolderAndTheName) {
  testing_util::TempFolder dir;
  u8 id[kMachineIdSize];
  ComputeMachineIdFor(dir.path().c_str(), "AB", id);
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  u32 serial = 0;
  // The serial is read through the same helper as the code under test, so this checks where it is
  // stored; the folding has its own test below.
  ASSERT_TRUE(VolumeSerialOfFd(fd, &serial));
  ::close(fd);
  EXPECT_EQ(id[0], 10);
  EXPECT_EQ(id[1], 0);
  EXPECT_EQ(LoadU32(id + 2), serial);
  EXPECT_EQ(LoadU32(id + 6), static_cast<u32>(static_cast<u64>(st.st_ino) >> 32));
  EXPECT_EQ(LoadU32(id + 10), static_cast<u32>(st.st_ino));
  EXPECT_EQ(LoadU16(id + 14), 'A' + 'B');

  // Bytes above 127 count as negative; the sum wraps at 16 bits.
  ComputeMachineIdFor(dir.path().c_str(), "\xFF\x80", id);
  // The sum is -129, which wraps to 65407 in 16 bits.
  EXPECT_EQ(LoadU16(id + 14), static_cast<u16>(-1 - 128));
  ComputeMachineIdFor(dir.path().c_str(), "", id);
  EXPECT_EQ(LoadU16(id + 14), 0);
  ComputeMachineIdFor(nullptr, nullptr, id);
  // The initializer sets byte 0 and leaves the other 15 at zero, which is the whole identity when
  // neither input is available.
  const u8 unavailable[16] = {10};
  EXPECT_EQ(std::memcmp(id, unavailable, 16), 0);
  ComputeMachineIdFor((dir.path() + "/missing").c_str(), "AB", id);
  for (int i = 2; i < 14; ++i) EXPECT_EQ(id[i], 0) << i;
}

// The expected values are exclusive ors: 0x0F0F0F0F with 0x00FF00FF gives 0x0FF00FF0. Only when
// both id words are 0 does the device count, its high half 5 with its low half 3 giving 6.
TEST(MachineId, VolumeSerialFoldsTheFileSystemIdElseTheDevice) {
  struct Row {
    i32 a, b;
    u64 device;
    u32 expected;
  } rows[] = {
      {0x12345678, 0, 99, 0x12345678},
      {0x0F0F0F0F, 0x00FF00FF, 99, 0x0FF00FF0},
      {7, 7, 99, 0},  // a file system id that folds to 0 is still the id
      {0, 0, 0x0000000500000003u, 6},
  };
  for (const Row& r : rows) EXPECT_EQ(internal::FoldVolumeSerial(r.a, r.b, r.device), r.expected);
}

TEST(MachineId, RecordCarriesTheBase32TextOfTheId) {
  std::unique_ptr<records::QornLibClient> record(MakeMachineIdRecord());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(testing_util::Tag(*record), "DATS");
  i32 hundred = 0;
  ASSERT_EQ(record->GetLong(100, &hundred, 0), 1);
  EXPECT_EQ(hundred, 10);
  char text[64] = {};
  ASSERT_EQ(record->GetText(113, text, sizeof text, 0), 1);
  ASSERT_EQ(std::strlen(text), 26u);
  u8 id[17] = {};
  ASSERT_EQ(foundation::DecodeBase32(reinterpret_cast<const u8*>(text), 26, id), 16);
  EXPECT_EQ(id[0], 10);
  EXPECT_EQ(id[1], 0);
  std::string name;
  u16 sum = 0;
  if (plat::ShortComputerName(&name).ok()) {
    for (char c : name) sum = static_cast<u16>(sum + static_cast<i8>(c));
  }
  EXPECT_EQ(LoadU16(id + 14), sum);
  // Holds because the earlier tests call ComputeMachineIdFor directly, which does not touch the
  // kept text; the record made above is the first to set it.
  EXPECT_STREQ(ProcessMachineIdText(), text);  // the first one is kept
}

// The id a child process computes in `folder`.
std::string IdOfProcessIn(const std::string& folder) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  // The child can change its working folder without moving the test process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    u8 id[kMachineIdSize];
    char text[32] = {};
    // If the folder cannot be entered, the text stays all NUL and the parent returns an empty
    // string, which the caller's length check catches.
    if (::chdir(folder.c_str()) == 0) {
      ComputeMachineId(id);
      foundation::EncodeBase32(id, kMachineIdSize, text);
    }
    const ssize_t ignored = ::write(fds[1], text, 26);
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  char text[32] = {};
  size_t got = 0;
  // A pipe may deliver fewer bytes than asked for, so reading goes on until 26 have come or the
  // child's end is closed. The parent has closed its own write end, without which end of file
  // would not arrive.
  while (got < 26) {
    const ssize_t n = ::read(fds[0], text + got, 26 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(MachineId, ProcessesInOneFolderAgreeAndFoldersDiffer) {
  testing_util::TempFolder a;
  testing_util::TempFolder b;
  const std::string first = IdOfProcessIn(a.path());
  // Stops here if the child failed, since two equal failure strings would pass the next
  // comparison.
  ASSERT_EQ(first.size(), 26u);
  EXPECT_EQ(IdOfProcessIn(a.path()), first);
  // Both folders exist at the same time, so on one file system their inode numbers must differ.
  EXPECT_NE(IdOfProcessIn(b.path()), first);
}

}  // namespace
}  // namespace lw::exchange
