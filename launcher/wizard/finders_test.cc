/*
 * Tests the DNS, folder and USB finders together with the kit file reader, the found list and the
 * drive table they rest on. Real files in temporary directories stand in for disks, a lambda for
 * the resolver, and a written mount table plus sysfs tree for the drives. The scans are called
 * directly on the test's thread, so results can be checked without waiting or locking.
 */
#include "launcher/wizard/finders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "launcher/wizard/kit_file.h"

namespace lw::launcher {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own and deletes it with its contents at the end, so files
// left by one test cannot change the result of another.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string rather
    // than a literal.
    std::string t = (fs::temp_directory_path() / "finders.XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Put(const std::string& rel, const std::string& text = "") const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    // Opening truncates, so a second Put to the same name replaces the text; FakeDrives::Mount
    // relies on that. The temporary stream closes at the end of the statement, so the text is
    // written before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string Dir(const std::string& rel) const {
    fs::create_directories(fs::path(path_) / rel);
    return path_ + "/" + rel;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(KitFileTest, LinesKeysAndValues) {
  struct Case {
    const char* text;
    KitFile want;
  } cases[] = {
      {"name=Store 12\nkey=\\keys\\k.bin\nkit=kits/a.zip\noutputpath=/opt/Tavelin/Pos\n",
       {"Store 12", "/media/k/keys/k.bin", "/media/k/kits/a.zip", "/opt/Tavelin/Pos"}},
      {"; comment\n\n  \nNAME = Shop  \r\ndescription: Later wins\r\n", {"Later wins", "", "", ""}},
      {"key:/k.bin\nkit \t=\t x \n", {"", "/media/k/k.bin", "/media/k/x", ""}},
      {"outputpath = X\nname\nother=1\n", {"", "", "", "X"}},  // "name" without a value empties it
      {"name==two\n", {"=two", "", "", ""}},                      // only one separator is eaten
      {"nothing we know\n", {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The root is passed with a trailing slash, and the expected paths show a single slash at the
    // join. Backslashes in key and kit paths turn into slashes, while the output path is taken as
    // written and not put under the root.
    KitFile k = ParseKitFile(c.text, "/media/k/");
    EXPECT_EQ(k.name, c.want.name);
    EXPECT_EQ(k.key_path, c.want.key_path);
    EXPECT_EQ(k.kit_path, c.want.kit_path);
    EXPECT_EQ(k.output_path, c.want.output_path);
  }
}

TEST(KitFileTest, OnlySmallRegularFilesAreRead) {
  TempDir d;
  std::string text;
  EXPECT_EQ(ReadKitFile(d.Dir("empty"), &text), KitRead::kNone);
  d.Put("ok/TavelinInstall.txt", "name=a\n");
  EXPECT_EQ(ReadKitFile(d.path() + "/ok", &text), KitRead::kRead);
  EXPECT_EQ(text, "name=a\n");
  // One byte over the limit, so this pins the boundary and not just some large size.
  d.Put("big/TavelinInstall.txt", std::string(kMaxKitFileSize + 1, 'x'));
  EXPECT_EQ(ReadKitFile(d.path() + "/big", &text), KitRead::kNone);
  d.Dir("link");
  fs::create_symlink(d.path() + "/ok/TavelinInstall.txt", d.path() + "/link/TavelinInstall.txt");
  // The link's target was read successfully above, so the refusal comes from the link itself and
  // not from the contents.
  EXPECT_EQ(ReadKitFile(d.path() + "/link", &text), KitRead::kNone);
  d.Dir("dir/TavelinInstall.txt");
  EXPECT_EQ(ReadKitFile(d.path() + "/dir", &text), KitRead::kNone);
  // The file x is a means to create the fifo folder; Put makes missing parents.
  d.Put("fifo/x");
  mkfifo((d.path() + "/fifo/TavelinInstall.txt").c_str(), 0600);
  EXPECT_EQ(ReadKitFile(d.path() + "/fifo", &text), KitRead::kNone);  // never blocks on a pipe
}

TEST(FoundListTest, TwinsAreReplacedInPlaceAndKeptAlive) {
  FoundList list;
  auto make = [](i32 kind, const char* host, i32 port) {
    auto* p = new WorkPos;
    p->m_nKind = kind;
    p->m_strHost = host;
    p->m_strName = host;
    p->m_nPort = port;
    return p;
  };
  // The number returned is the slot in m_arrFound: new places get 0, 1, 2 and 3, and the twin gets
  // 0 again because it takes over the slot of the first. The kind belongs to the comparison, so a
  // network entry for host "a" is not a twin of the DNS one.
  WorkPos* first = make(kPosDns, "a", 1);
  EXPECT_EQ(list.AddFoundPos(first), 0u);
  EXPECT_EQ(list.AddFoundPos(make(kPosDns, "b", 1)), 1u);
  EXPECT_EQ(list.AddFoundPos(make(kPosDns, "A", 1)), 2u);  // case counts
  EXPECT_EQ(list.AddFoundPos(make(kPosNetwork, "a", 1)), 3u);
  WorkPos* twin = make(kPosDns, "a", 1);
  EXPECT_EQ(list.AddFoundPos(twin), 0u);
  EXPECT_EQ(list.m_arrFound[0], twin);
  EXPECT_EQ(first->m_strHost, "a");  // still usable by whoever holds it
  EXPECT_EQ(list.m_arrFound.size(), 4u);
  // Two unnamed folders are two places.
  auto* f1 = new WorkPos;
  // Neither entry has a host, name or port, so only the folder tells them apart.
  f1->m_nKind = kPosFolder;
  f1->m_strFolder = "/opt/TavelinA/Pos";
  auto* f2 = new WorkPos;
  f2->m_nKind = kPosFolder;
  f2->m_strFolder = "/opt/TavelinB/Pos";
  EXPECT_EQ(list.AddFoundPos(f1), 4u);
  EXPECT_EQ(list.AddFoundPos(f2), 5u);
}

TEST(DnsScanTest, RecordsBecomeEntriesAndTheScanAlwaysFinishes) {
  struct Case {
    const char* what;
    std::string domain;
    std::vector<plat::SrvRecord> records;
    bool fail;
    size_t entries;
  } cases[] = {
      {"two identical records give one entry", "store.test",
       {{0, 0, 8099, "srv1.store.test"}, {0, 0, 8099, "srv1.store.test"}}, false, 1},
      {"a '.' target means no service", "store.test", {{0, 0, 0, "."}, {1, 0, 81, "b.store.test"}}, false, 1},
      {"a failed query", "store.test", {}, true, 0},
      {"no domain", "", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FoundList list;
    DnsScanState dns;
    std::string asked;
    // Records the name asked for, so the test can check the prefix. The empty domain is queried as
    // well, as the bare service prefix.
    DnsScan(list, dns, c.domain, [&](const std::string& name, std::vector<plat::SrvRecord>* out) {
      asked = name;
      *out = c.records;
      return c.fail ? plat::Status::Error("refused") : plat::Status::Ok();
    });
    EXPECT_EQ(asked, "_tavelinpos._tcp." + c.domain);
    // Checked for each case, the refused query included: a flag left false would look like a scan
    // still running.
    EXPECT_TRUE(dns.g_bDnsScanDone);
    ASSERT_EQ(list.m_arrFound.size(), c.entries);
    for (WorkPos* p : list.m_arrFound) {
      EXPECT_EQ(p->m_nKind, kPosDns);
      EXPECT_EQ(p->m_strName, p->m_strHost);
      EXPECT_NE(p->m_strHost, ".");
    }
  }
}

TEST(FolderScanTest, CandidatesInNameOrderAndEntriesWhereTheEngineIs) {
  TempDir root;
  root.Put("TavelinB/Pos/lumo.dll");
  root.Put("tavelinA/Pos/lumo.dll");
  root.Dir("TAVELINc");            // a candidate without the engine
  root.Put("TavelinFile");         // a file, not a directory
  root.Put("Other/Pos/lumo.dll");  // not matching
  FoundList list;
  // Counts TavelinB, tavelinA and TAVELINc. TavelinFile matches the pattern but is dropped for not
  // being a directory, and TAVELINc adds no entry because it lacks the engine.
  EXPECT_EQ(FolderScan(list, root.path()), 3);
  ASSERT_EQ(list.m_arrFound.size(), 2u);
  EXPECT_EQ(list.m_arrFound[0]->m_strFolder, root.path() + "/TavelinB/Pos");  // byte order: 'T' < 't'
  EXPECT_EQ(list.m_arrFound[1]->m_strFolder, root.path() + "/tavelinA/Pos");
  EXPECT_EQ(list.m_arrFound[0]->m_nKind, kPosFolder);

  TempDir empty;
  FoundList none;
  EXPECT_EQ(FolderScan(none, empty.path()), -1);
  EXPECT_EQ(FolderScan(none, empty.path() + "/missing"), -1);
}

// A fake mount table and sysfs: disk "sdz" (8:240) is removable, "sda" (8:0) is not.
struct FakeDrives {
  // Must stay the first member: usb and fixed are initialized in declaration order by calls on d.
  TempDir d;
  std::string usb = d.Dir("usb");
  std::string fixed = d.Dir("fixed");
  FakeDrives() {
    d.Put("sys/sdz/dev", "8:240\n");
    d.Put("sys/sdz/removable", "1\n");
    d.Put("sys/sda/dev", "8:0\n");
    d.Put("sys/sda/removable", "0\n");
    d.Put("sys/loop0/dev", "7:0\n");
    Mount(true);
  }
  // Writes one mount per line, with the device number in the third field and the mount point in
  // the fifth. The number ties a mount to its disk: 8:240 matches sys/sdz/dev, whose removable
  // file holds 1.
  void Mount(bool with_usb) {
    std::string t = "22 1 8:0 / " + fixed + " rw - ext4 /dev/sda rw\n";
    if (with_usb) t += "23 1 8:240 / " + usb + " rw - vfat /dev/sdz rw\n";
    t += "24 1 0:5 / /proc rw - proc proc rw\n";
    d.Put("mountinfo", t);
  }
  plat::DriveTable Table() const { return plat::DriveTable(d.path() + "/mountinfo", d.path() + "/sys"); }
};

TEST(UsbScanTest, KitsAreReadOncePerInsertion) {
  FakeDrives drives;
  drives.d.Put("usb/TavelinInstall.txt", "name=Store 12\nkey=\\keys\\k.bin\noutputpath=/opt/Tavelin/Pos\n");
  drives.d.Put("fixed/TavelinInstall.txt", "name=Fixed\n");  // not removable: never read
  FoundList list;
  UsbScanner usb;
  plat::DriveTable table = drives.Table();
  EXPECT_EQ(table.TypeOf(drives.usb), plat::DriveType::kRemovable);
  EXPECT_EQ(table.TypeOf(drives.fixed), plat::DriveType::kOther);
  usb.Pass(list, table);
  // Nothing changed since the first pass, so the mark on the drive keeps the kit from being read
  // twice.
  usb.Pass(list, table);
  ASSERT_EQ(list.m_arrFound.size(), 1u);
  WorkPos* kit = list.m_arrFound[0];
  EXPECT_EQ(kit->m_nKind, kPosUsbKit);
  EXPECT_EQ(kit->m_szDrive, drives.usb);
  EXPECT_EQ(kit->m_strName, "Store 12");
  EXPECT_EQ(kit->m_strKeyPath, drives.usb + "/keys/k.bin");
  EXPECT_EQ(kit->m_strFolder, "/opt/Tavelin/Pos");

  // Taken out: the mark goes; put back (after the feeder has marked the old entry): a new entry.
  drives.Mount(false);
  EXPECT_EQ(table.TypeOf(drives.usb), plat::DriveType::kNotPresent);
  // This pass while the drive is absent is what drops the mark; without it the remounted drive
  // would still count as examined.
  usb.Pass(list, table);
  // The kind is part of what makes a twin, so with the changed kind the old entry keeps its slot
  // and the kit read again is appended as a second one.
  kit->m_nKind = kPosNotAvailable;
  drives.Mount(true);
  usb.Pass(list, table);
  ASSERT_EQ(list.m_arrFound.size(), 2u);
  EXPECT_EQ(list.m_arrFound[1]->m_nKind, kPosUsbKit);

  // A drive without a kit file is examined and gives nothing; a kit without keys gives an empty name.
  FakeDrives bare;
  FoundList none;
  UsbScanner scan;
  scan.Pass(none, bare.Table());
  EXPECT_TRUE(none.m_arrFound.empty());
  bare.d.Put("usb/TavelinInstall.txt", "; nothing\n");
  scan.Pass(none, bare.Table());
  EXPECT_TRUE(none.m_arrFound.empty());  // already examined
  // A scanner without marks reads the same file, which shows that the mark, not the file's
  // contents, held the entry back before.
  UsbScanner fresh;
  fresh.Pass(none, bare.Table());
  ASSERT_EQ(none.m_arrFound.size(), 1u);
  EXPECT_EQ(none.m_arrFound[0]->m_strName, "");
}

TEST(UsbScanTest, FiftyMountsAndBrokenLines) {
  FakeDrives drives;
  // Three lines that must be skipped without harm to the rest: one with no fields, one whose
  // device is not numeric, and one that ends after the device.
  std::string t = "garbage\n1 2 x:y / /a rw - x y z\n1 2 8:240\n";
  for (int i = 0; i < 50; ++i) t += std::to_string(30 + i) + " 1 8:0 / /m" + std::to_string(i) + " rw - ext4 /dev/sda rw\n";
  // The single mount on the removable disk comes last, behind fifty on the fixed one, so a reader
  // that gave up early would miss it. Octal 040 is 32, a space.
  t += "99 1 8:240 / " + drives.usb + "\\040x rw - vfat /dev/sdz rw\n";
  drives.d.Put("mountinfo", t);
  std::vector<std::string> roots = drives.Table().RemovableRoots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], drives.usb + " x");  // octal escapes decoded
}

}  // namespace
}  // namespace lw::launcher
