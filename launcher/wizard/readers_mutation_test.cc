// Seeded mutations of the wizard's outside inputs (page answers, kit files, mount tables, SRV answers)
// through their readers. Under the sanitizer build a read outside the bytes fails the run; every build
// checks what the readers promise about their results.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "launcher/wizard/json_escape.h"
#include "launcher/wizard/kit_file.h"
#include "launcher/wizard/page_answer.h"
#include "platform/dns/srv_resolver.h"
#include "platform/drive_table.h"

namespace lw::launcher {
namespace {

// Makes one to four edits to a copy of the seed: flip a bit, put in a byte of the alphabet, cut,
// or insert. The generator comes by reference, so rounds differ, yet a fixed start value repeats
// the whole run.
std::string Mutate(const std::string& seed, const std::string& alphabet, std::mt19937& rng) {
  std::string m = seed;
  int edits = 1 + static_cast<int>(rng() % 4);
  // A cut at position 0 empties the text, and the loop must end there, since the next position is
  // taken modulo its size.
  for (int e = 0; e < edits && !m.empty(); ++e) {
    size_t at = rng() % m.size();
    switch (rng() % 4) {
      case 0: m[at] = static_cast<char>(m[at] ^ (1 << (rng() % 8))); break;
      case 1: m[at] = alphabet[rng() % alphabet.size()]; break;
      case 2: m.resize(at); break;
      case 3: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % alphabet.size()]); break;
    }
  }
  return m;
}

constexpr int kRounds = 20000;

TEST(WizardReadersMutationTest, PageAnswersAndEscapes) {
  std::mt19937 rng(18);
  // Holds a CR before LF, both separators in a row, a number with a space, sign and trailing
  // letter, a key without a value, a mixed-case key and a last line of non-ASCII bytes, quote and
  // backslash.
  const std::string seed = "user=u\r\npass:p\nserver:=https://h\ninstallindex= -12x\nfinddir\ncloseDialog=3\n\xc3\xa9\"\\";
  for (int i = 0; i < kRounds; ++i) {
    std::string m = Mutate(seed, ":=\n\r\\\"\xc3\xa9\xf0\x80 -+0123456789", rng);
    PageAnswer a = ParsePageAnswer(m);
    for (const auto& act : a.actions) {
      if (act.command == PageAnswer::Command::kClose) {
        ASSERT_GT(act.value, 0);
      }
    }
    std::string e = JsonEscape(m);
    for (char c : e) ASSERT_TRUE(c >= 32 && c <= 127 && c != '"') << m;
  }
}

TEST(WizardReadersMutationTest, KitFilesAndMountTables) {
  std::mt19937 rng(19);
  const std::string kit = "; kit\nname = Store 12\ndescription: d\nkey=\\keys\\k.bin\nkit /x\noutputpath=/opt/T\n";
  const std::string mounts = "22 1 8:0 / /media/a\\040b rw - ext4 /dev/sda rw\n23 1 8:240 / /m rw - vfat /dev/sdz rw\n";
  for (int i = 0; i < kRounds; ++i) {
    KitFile k = ParseKitFile(Mutate(kit, " \t=:;\\/\n\r", rng), "/r");
    if (!k.key_path.empty()) {
      // rfind at position 0 is a prefix test: a key path, when there is one, must begin with the
      // root given to the parser.
      ASSERT_EQ(k.key_path.rfind("/r/", 0), 0u);
    }
    for (const auto& e : plat::ParseMountInfo(Mutate(mounts, " :\\0123456789\n", rng))) {
      ASSERT_FALSE(e.mount_point.empty());
      ASSERT_EQ(e.mount_point[0], '/');
    }
  }
}

TEST(WizardReadersMutationTest, SrvAnswers) {
  std::mt19937 rng(20);
  // One SRV answer (priority 1, weight 2, port 8099, "srv1.store.test") behind a TXT record.
  const std::string seed = std::string(
      "\x12\x34\x85\x80\x00\x01\x00\x02\x00\x00\x00\x00"
      "\x0b_tavelinpos\x04_tcp\x05store\x04test\x00\x00\x21\x00\x01"
      "\xc0\x0c\x00\x10\x00\x01\x00\x00\x00\x3c\x00\x03\x02hi"
      "\xc0\x0c\x00\x21\x00\x01\x00\x00\x00\x3c\x00\x0d\x00\x01\x00\x02\x1f\xa3\x04srv1\xc0\x1d",
      85);
  std::vector<plat::SrvRecord> good;
  ASSERT_TRUE(plat::ParseSrvAnswer(reinterpret_cast<const u8*>(seed.data()), seed.size(), &good));
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].target, "srv1.store.test");
  EXPECT_EQ(good[0].port, 8099);
  for (int i = 0; i < kRounds; ++i) {
    // The length is given because the first byte is zero; without it the alphabet would be empty
    // and Mutate would divide by zero.
    std::string m = Mutate(seed, std::string("\x00\x21\xc0\x0c\xff\x3f", 6), rng);
    // A buffer of the exact size lets the sanitizer catch a read one byte past the end, which a
    // string's terminating zero would hide.
    std::vector<u8> exact(m.begin(), m.end());
    std::vector<plat::SrvRecord> r;
    plat::ParseSrvAnswer(exact.data(), exact.size(), &r);
    ASSERT_LE(r.size(), 8u);
  }
}

}  // namespace
}  // namespace lw::launcher
