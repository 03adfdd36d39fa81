/*
 * Checks creating, loading, saving and searching of site keys against real files in temporary
 * folders. Some tests let Create write a whole site and read the fields back; others write a small
 * "DATS" record by hand and see whether Load accepts it. Expected field orders, sizes and
 * permission bits are spelled out, so a change to the record layout or the file names shows up
 * here. The search tests use the same helpers to follow a master as it is turned into an active
 * file.
 */
#include "data/sitekeys/qorn_lib_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "data/sitekeys/find_site_key.h"
#include "data/sitekeys/site_key_test_support.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {
namespace {

using journal_test::ReadFileBytes;
using journal_test::TempFolder;
using journal_test::WriteFileBytes;
using key_test::FieldsOf;
using key_test::Find;
using key_test::IdsOf;
using key_test::ModeBits;
using records::QornLibClient;

// Builds the expected name separately from the code under test. That code prints the words as
// signed numbers, so the two agree only for words below 2^31.
std::string KeyName(const u32 id[4], const char* kind) {
  return "Site_" + std::to_string(id[0]) + "_" + std::to_string(id[1]) + "_" + std::to_string(id[2]) + "_" +
         std::to_string(id[3]) + kind;
}

// Makes a new site in the folder; its id in *id.
void NewSite(const std::string& folder, u32 id[4], i32 mode = 1) {
  QornLibKey key;
  key.Mode = mode;
  // A failed ASSERT leaves only this helper, not the calling test, so id then stays unwritten and
  // the caller carries on.
  ASSERT_EQ(key.Create(folder.c_str(), nullptr), 1);
  std::copy_n(key.SiteId, 4, id);
}

TEST(SiteKeyCreate, ANewSiteGetsAMasterAndAnActiveFile) {
  TempFolder dir;
  u32 id[4];
  NewSite(dir.path(), id);
  EXPECT_EQ(id[0], 16u);
  // A clear top bit keeps each word positive when it is printed as a signed number in the file
  // name.
  for (u32 w : id) EXPECT_EQ(w & 0x80000000u, 0u);
  const std::string master = dir.File(KeyName(id, ".MasterKey"));
  const std::string active = dir.File(KeyName(id, ".ActiveKey"));
  const auto m = FieldsOf(master);
  const auto a = FieldsOf(active);
  // The ids are compared in the order Create adds them. Field 190 comes last and is there only
  // when a local IPv4 address was found.
  std::vector<u32> masterIds = {110, 101, 111, 102, 123, 112};
  if (Find(m, 190)) masterIds.push_back(190);
  EXPECT_EQ(IdsOf(m), masterIds);
  // The active file has no field 102 but is bound to this computer through 122.
  EXPECT_EQ(IdsOf(a), (std::vector<u32>{110, 101, 111, 122, 123, 112}));
  EXPECT_EQ(ModeBits(master), 0600u);
  EXPECT_EQ(ModeBits(active), 0600u);
  ASSERT_NE(Find(m, 111), nullptr);
  const std::vector<u8>& material = Find(m, 111)->value;
  // The length is 2097152 plus a masked value of at most 2097151, so 4194304 itself cannot occur.
  EXPECT_GE(material.size(), 2097152u);
  EXPECT_LT(material.size(), 4194304u);
  EXPECT_EQ(material, Find(a, 111)->value);
  const std::string host = key_test::HostName();
  EXPECT_EQ(Find(a, 122)->value, std::vector<u8>(host.begin(), host.end()));
  // Only the two files: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // One object loads both files in turn. The active file has no field 102 and leaves Mode at 0, so
  // the 2 seen at the end can only come from the master.
  QornLibKey loaded;
  EXPECT_EQ(loaded.Load(active.c_str()), 1);
  EXPECT_EQ(loaded.MaterialLength, static_cast<i32>(material.size()));
  EXPECT_EQ(loaded.GetNumber(123), 4096);
  EXPECT_EQ(loaded.Load(master.c_str()), 1);
  EXPECT_EQ(loaded.Mode, 2);
}

// 17 is 1 (new site) plus 16 (sub-folder). The folder is passed with its separator here, which
// Create must not double.
TEST(SiteKeyCreate, Mode17PutsTheFilesInAPrivateSubFolder) {
  TempFolder dir;
  u32 id[4];
  NewSite(dir.path() + "/", id, 17);
  const std::string sub = dir.File("k" + std::to_string(id[0]) + "-" + std::to_string(id[1]) + "-" +
                                   std::to_string(id[2]) + "-" + std::to_string(id[3]));
  EXPECT_EQ(ModeBits(sub), 0700u);
  EXPECT_EQ(ModeBits(sub + "/" + KeyName(id, ".MasterKey")), 0600u);
  EXPECT_EQ(ModeBits(sub + "/" + KeyName(id, ".ActiveKey")), 0600u);
}

// Another user (uid 65534) made the site's sub-folder first: no key goes into it, and the caller learns
// which folder, whose it is and what to do.
TEST(SiteKeyCreate, ASubFolderAnotherUserMadeIsRefusedWithAWayOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempFolder dir;
  const std::string sub = dir.File("k16-2-3-4");
  ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
  ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
  QornLibKey key;
  key.Mode = 17;
  // With all four words non-zero Create keeps this id instead of making one, so the sub-folder it
  // wants is exactly the one prepared above.
  const u32 id[4] = {16, 2, 3, 4};
  std::copy_n(id, 4, key.SiteId);
  EXPECT_EQ(key.Create((dir.path() + "/").c_str(), nullptr), 0);
  EXPECT_NE(key.LastError.find(sub + " is a folder of user nobody (65534)"), std::string::npos) << key.LastError;
  EXPECT_NE(key.LastError.find("remove it as root"), std::string::npos) << key.LastError;
  // The refusal has to come before any key file is written, temporary ones included.
  EXPECT_TRUE(std::filesystem::is_empty(sub));
}

// A key file written by hand: one "DATS" record of the given fields.
std::string WriteKeyFile(const std::string& path, const std::function<void(QornLibClient&)>& fields) {
  QornLibClient c;
  c.StartRecord("DATS");
  fields(c);
  WriteFileBytes(path, journal_test::TxBytes(c));
  return path;
}

const u32 kSite[4] = {16, 2, 3, 4};
// Twenty bytes are enough for IsValid, which asks for 10, and keep the hand-written files small
// and easy to compare.
const u8 kMaterial[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// The least a loadable key needs, with no binding field, so that a test can add one binding and
// know what decided the outcome.
void Basic(QornLibClient& c) {
  c.AddLong(110, 1);
  c.AddFourLongs(101, kSite);
  c.AddString(111, kMaterial, 20);
}

TEST(SiteKeyLoad, RoundTripKeepsTheFieldsThatTravel) {
  TempFolder dir;
  const std::string path = WriteKeyFile(dir.File("a.ActiveKey"), [](QornLibClient& c) {
    Basic(c);
    c.AddLong(50, 9);  // below 100: dropped
    c.AddLong(124, 7);
    c.AddLong(127, 8);
    c.AddCString(125, "main");
    c.AddCString(185, "carried");
    c.AddLong(199, 99);
    c.AddLong(192, 3);
  });
  QornLibKey key;
  ASSERT_EQ(key.Load(path.c_str()), 1);
  EXPECT_EQ(std::vector<u32>(key.SiteId, key.SiteId + 4), std::vector<u32>(kSite, kSite + 4));
  EXPECT_EQ(key.Field192, 3);
  EXPECT_STREQ(key.Name, "main");
  ASSERT_EQ(key.Save(dir.File("b.ActiveKey").c_str()), 1);
  EXPECT_EQ(ModeBits(dir.File("b.ActiveKey")), 0600u);

  // A second object is used so that the values can only have come from the saved file, not from
  // what the first key still holds.
  QornLibKey again;
  ASSERT_EQ(again.Load(dir.File("b.ActiveKey").c_str()), 1);
  EXPECT_EQ(again.Field124, 7);
  EXPECT_EQ(again.Field127, 8);
  EXPECT_STREQ(again.Name, "main");
  // Field 199 has no member of its own. Load keeps it in the retained record, and GetNumber finds
  // it in the record that ToRecordImpl builds.
  EXPECT_EQ(again.GetNumber(199), 99);
  EXPECT_EQ(again.GetNumber(50), 0);
  EXPECT_EQ(again.GetNumber(192), 3);
  EXPECT_EQ(std::vector<u8>(again.MaterialBytes(), again.MaterialBytes() + again.MaterialLength),
            std::vector<u8>(kMaterial, kMaterial + 20));
  const auto fields = FieldsOf(dir.File("b.ActiveKey"));
  ASSERT_NE(Find(fields, 185), nullptr);
  EXPECT_EQ(Find(fields, 185)->value, std::vector<u8>({'c', 'a', 'r', 'r', 'i', 'e', 'd'}));

  QornLibKey fresh;
  // The default of 16 is answered from the member, while the record below lacks field 123 because
  // only values above 16 are written.
  EXPECT_EQ(fresh.GetNumber(123), 16);
  QornLibClient r;
  fresh.ToRecord(&r);
  r.AttachTxBuffer(r.GetTxBuffer(), r.GetTxLength(), 1);
  i32 v = 0;
  EXPECT_EQ(r.GetLong(123, &v, 0), 0);
  fresh.SetField(192, "42");
  EXPECT_EQ(fresh.GetNumber(192), 42);
  // The value is above 2147483647, so SetField must give 0 and not leave the earlier 42 standing.
  fresh.SetField(192, "99999999999");
  EXPECT_EQ(fresh.GetNumber(192), 0);
}

TEST(SiteKeyLoad, BindingsCompareWholeNamesIgnoringCase) {
  TempFolder dir;
  const std::string host = key_test::HostName();
  // With a one-letter host name the prefix case would store an empty name, which Load does not
  // compare, and the case would load as valid.
  ASSERT_GE(host.size(), 2u);
  std::string upper = host;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string path = dir.File("k.ActiveKey");
  // Both words stay 0, so the "other file index" case stores 1 and 1, meaning index 4294967297,
  // which the test file is not expected to have.
  u32 high = 0, low = 0;
  struct Case {
    std::string name;
    std::function<void(QornLibClient&)> binding;
    i32 valid;
  };
  // Each binding is added after the fields of Basic. In the last case field 110 therefore occurs
  // twice, 1 and then 0, and the later one wins.
  std::vector<Case> cases = {
      {"same host, other case", [&](QornLibClient& c) { c.AddCString(122, upper.c_str()); }, 1},
      {"host name prefix", [&](QornLibClient& c) { c.AddCString(122, host.substr(0, host.size() - 1).c_str()); }, 0},
      {"longer host name", [&](QornLibClient& c) { c.AddCString(122, (host + "0").c_str()); }, 0},
      {"own path", [&](QornLibClient& c) { c.AddCString(120, path.c_str()); }, 1},
      {"other path", [&](QornLibClient& c) { c.AddCString(120, (path + ".old").c_str()); }, 0},
      {"path prefix", [&](QornLibClient& c) { c.AddCString(120, path.substr(0, path.size() - 3).c_str()); }, 0},
      {"other file index", [&](QornLibClient& c) { c.AddLongPair(121, high + 1, low + 1); }, 0},
      {"no valid flag", [&](QornLibClient& c) { c.AddLong(110, 0); }, 0},
  };
  for (const Case& k : cases) {
    WriteKeyFile(path, [&](QornLibClient& c) {
      Basic(c);
      k.binding(c);
    });
    QornLibKey key;
    EXPECT_EQ(key.Load(path.c_str()), k.valid) << k.name;
  }
  // The file's own index (known only once the file exists; rewriting keeps the inode).
  WriteKeyFile(path, Basic);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The words go in high first: an index of 5 is stored as 0 and 5. The path must not be deleted
  // and made anew between the stat and this write, or the index could change.
  WriteKeyFile(path, [&](QornLibClient& c) {
    Basic(c);
    c.AddLongPair(121, static_cast<u32>(static_cast<u64>(st.st_ino) >> 32), static_cast<u32>(st.st_ino));
  });
  QornLibKey key;
  EXPECT_EQ(key.Load(path.c_str()), 1);
}

TEST(SiteKeyLoad, BrokenOrHugeFilesDoNotLoad) {
  TempFolder dir;
  u32 id[4];
  NewSite(dir.path(), id);
  const std::string active = dir.File(KeyName(id, ".ActiveKey"));
  std::vector<u8> bytes = ReadFileBytes(active);
  // Material makes up nearly all of the file, so half of it is a record cut off inside field 111.
  // Load must give neither a valid key nor a part of the material.
  bytes.resize(bytes.size() / 2);
  WriteFileBytes(active, bytes);
  QornLibKey key;
  EXPECT_EQ(key.Load(active.c_str()), 0);
  EXPECT_EQ(key.MaterialLength, 0);

  // A loaded key does not lend its material to a later file that has none.
  const std::string good = WriteKeyFile(dir.File("g.ActiveKey"), Basic);
  const std::string none = WriteKeyFile(dir.File("n.ActiveKey"), [](QornLibClient& c) { c.AddLong(110, 1); });
  ASSERT_EQ(key.Load(good.c_str()), 1);
  // The same object held 20 bytes of material a moment ago. Were they not released at the start of
  // Load, this file's valid flag would be enough to make the key pass.
  EXPECT_EQ(key.Load(none.c_str()), 0);

  const std::string huge = dir.File("h.ActiveKey");
  WriteKeyFile(huge, Basic);
  // Extends the file to 16777217 bytes, one above the limit. The good record still stands at its
  // front, so it is the size check, made before reading, that refuses the file.
  ASSERT_EQ(::truncate(huge.c_str(), QornLibKey::kMaxKeyFileSize + 1), 0);
  EXPECT_EQ(key.Load(huge.c_str()), 0);
}

TEST(SiteKeyCreate, ReKeyingTheOwnMasterKeepsValidFiles) {
  TempFolder dir;
  u32 id[4];
  NewSite(dir.path(), id);
  const std::string master = dir.File(KeyName(id, ".MasterKey"));
  const std::string active = dir.File(KeyName(id, ".ActiveKey"));
  const std::vector<u8> before = Find(FieldsOf(master), 111)->value;
  // Each round starts from one of the two files that Create is about to replace. The id comes from
  // that file, so the new names equal the old ones, and the file started from must not be deleted
  // afterwards. Mode 1 set here wins over the master's own field 102.
  for (const std::string& start : {master, active}) {
    QornLibKey key;
    key.Mode = 1;
    ASSERT_EQ(key.Create(dir.path().c_str(), std::filesystem::path(start).filename().c_str()), 1);
    EXPECT_EQ(std::vector<u32>(key.SiteId, key.SiteId + 4), std::vector<u32>(id, id + 4));
    QornLibKey check;
    EXPECT_EQ(check.Load(master.c_str()), 1);
    EXPECT_EQ(check.Load(active.c_str()), 1);
  }
  // Equal material would mean that Create had only rewritten the old key.
  EXPECT_NE(Find(FieldsOf(master), 111)->value, before);
}

TEST(SiteKeyCreate, NothingToDoGivesZero) {
  TempFolder dir;
  QornLibKey key;
  EXPECT_EQ(key.Create(dir.path().c_str(), nullptr), 0);  // mode 0
  key.Mode = 2;
  // A missing file does not stop Create at the lock; it goes on, the load fails, and the copy is
  // refused because the key is not valid.
  EXPECT_EQ(key.Create(dir.path().c_str(), "missing.MasterKey"), 0);  // no valid master
  key.Mode = 1;
  // A name with a separator is refused before anything is opened, so a caller cannot reach outside
  // the folder.
  EXPECT_EQ(key.Create(dir.path().c_str(), "../escape.MasterKey"), 0);
  // The flag is set on entry and therefore says that Create was called, not that it succeeded.
  EXPECT_EQ(key.CreateCalled, 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

// A folder whose path has exactly `length` characters (no separator at its end), made inside base.
std::string FolderOfLength(const std::string& base, size_t length) {
  // Adds folders of at most 100 characters, since file systems limit a single name. From a base of
  // 50 to a length of 200, the first adds 101 (separator included) and gives 151, and the second
  // adds 49. When only one character is missing, the result is one too long, which is why callers
  // assert the size.
  std::string path = base;
  std::filesystem::create_directory(path);
  while (path.size() < length) {
    const size_t room = length - path.size() - 1;  // behind the separator
    path += "/" + std::string(std::min<size_t>(room == 0 ? 1 : room, 100), 'd');
    std::filesystem::create_directory(path);
  }
  return path;
}

// Creating, converting and searching follow one rule: a folder of 200 characters holds key files, one of
// 201 is refused with a message, and nothing is written there.
TEST(SiteKeyFolders, OneLengthRuleForCreatingConvertingAndSearching) {
  TempFolder dir;
  // With its separator this folder has 201 characters, which is exactly kMaxFolderLength (259 -
  // 58).
  const std::string fits = FolderOfLength(dir.path() + "/fits", 200);
  ASSERT_EQ(fits.size(), 200u);
  u32 id[4];
  NewSite(fits, id);
  ASSERT_TRUE(std::filesystem::exists(fits + "/" + KeyName(id, ".MasterKey")));
  // The active file goes; the search turns the master into a new one.
  std::filesystem::remove(fits + "/" + KeyName(id, ".ActiveKey"));
  auto found = FindSiteKeyInFolder(fits);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::vector<u32>(found->SiteId, found->SiteId + 4), std::vector<u32>(id, id + 4));
  EXPECT_TRUE(std::filesystem::exists(fits + "/" + KeyName(id, ".ActiveKey")));
  EXPECT_FALSE(std::filesystem::exists(fits + "/" + KeyName(id, ".MasterKey")));

  // One more character makes 202 with the separator, the first length to be refused.
  const std::string tooLong = FolderOfLength(dir.path() + "/long", 201);
  ASSERT_EQ(tooLong.size(), 201u);
  QornLibKey key;
  key.Mode = 1;
  EXPECT_EQ(key.Create(tooLong.c_str(), nullptr), 0);
  EXPECT_NE(key.LastError.find("too long"), std::string::npos) << key.LastError;
  EXPECT_EQ(FindSiteKeyInFolder(tooLong), nullptr);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tooLong), {}), 0);
  // A site's own sub-folder counts as part of the folder.
  QornLibKey inSubFolder;
  // The folder itself already uses the whole allowance, so any sub-folder name goes over it.
  inSubFolder.Mode = 17;
  EXPECT_EQ(inSubFolder.Create(fits.c_str(), nullptr), 0);
  EXPECT_NE(inSubFolder.LastError.find("too long"), std::string::npos);
  // The same object was refused above, so this also shows that Create clears an earlier LastError.
  key.Mode = 1;
  EXPECT_EQ(key.Create(fits.c_str(), nullptr), 1);
  EXPECT_TRUE(key.LastError.empty());
}

// ---- The key search ----

TEST(FindSiteKey, MastersBecomeActiveKeysOnlyWhenSound) {
  TempFolder dir;
  const std::string folder = dir.path() + "/";
  // A master that claims to be a new site (field 102 = 1) is still only copied, never re-keyed; one
  // without material stays where it is.
  WriteKeyFile(folder + "Site_16_2_3_4.MasterKey", [](QornLibClient& c) {
    // Known material makes re-keying visible: a new site would get random bytes, and the
    // comparison with kMaterial below would fail.
    Basic(c);
    c.AddLong(102, 1);
    c.AddLong(123, 1024);
    // Lies in the range 180 to 199, which CreateCopy carries over.
    c.AddLong(186, 5);
  });
  // Marked valid but without material, so IsValid refuses it and its master must not be deleted.
  WriteKeyFile(folder + "Site_16_9_9_9.MasterKey", [](QornLibClient& c) { c.AddLong(110, 1); });
  auto key = FindSiteKeyInFolder(folder);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(std::vector<u32>(key->SiteId, key->SiteId + 4), std::vector<u32>(kSite, kSite + 4));
  EXPECT_FALSE(std::filesystem::exists(folder + "Site_16_2_3_4.MasterKey"));
  EXPECT_TRUE(std::filesystem::exists(folder + "Site_16_9_9_9.MasterKey"));
  const auto fields = FieldsOf(folder + "Site_16_2_3_4.ActiveKey");
  // This is the order of CreateCopy: the carried field 186 stands before the computer name, and
  // the master's field 102 is left out.
  EXPECT_EQ(IdsOf(fields), (std::vector<u32>{101, 110, 111, 112, 186, 122, 123}));
  EXPECT_EQ(Find(fields, 111)->value, std::vector<u8>(kMaterial, kMaterial + 20));
  EXPECT_EQ(ModeBits(folder + "Site_16_2_3_4.ActiveKey"), 0600u);
  // A second search finds the active key itself.
  EXPECT_NE(FindSiteKeyInFolder(folder), nullptr);

  EXPECT_EQ(FindSiteKeyInFolder("relative/folder/"), nullptr);
  // This path leads back to the same folder, where a valid key lies, so it is the ".." that must
  // cause the refusal.
  EXPECT_EQ(FindSiteKeyInFolder(folder + "../" + std::filesystem::path(dir.path()).filename().string()), nullptr);
  EXPECT_EQ(FindSiteKeyInFolder(""), nullptr);
}

TEST(SiteKeySecrecy, NoMaterialReachesStandardOutputOrErrors) {
  TempFolder dir;
  const std::string capture = dir.File("captured.txt");
  // What the test runner has written so far goes out first, not into the capture.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // The real descriptors are kept as copies, because dup2 below replaces 1 and 2 and they must be
  // restored before the checks.
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  u32 id[4] = {};
  {
    // No EXPECT in this block: a failure message would be written into the capture and spoil the
    // final check.
    QornLibKey key;
    key.Mode = 1;
    key.Create(dir.path().c_str(), nullptr);
    std::copy_n(key.SiteId, 4, id);
    QornLibKey loaded;
    loaded.Load((dir.path() + "/" + KeyName(id, ".ActiveKey")).c_str());
  }
  // Text still in the stream buffers must reach the capture before the descriptors are switched
  // back, or it would escape the check.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(fd);
  // The keys are already gone, so the material is read from the master file.
  const std::vector<u8> material = Find(FieldsOf(dir.path() + "/" + KeyName(id, ".MasterKey")), 111)->value;
  const std::vector<u8> out = ReadFileBytes(capture);
  // Sixteen bytes in a row are too many to match by chance. The next check is stricter and wants
  // no output at all; this one tells a leak of material from harmless text.
  EXPECT_EQ(std::search(out.begin(), out.end(), material.begin(), material.begin() + 16), out.end());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace lw::data
