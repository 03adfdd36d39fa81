#include "platform/file_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace plat {
namespace {

namespace fs = std::filesystem;

// A temporary folder with "sub/file" (0644) in it, removed with the object.
struct Tree {
  Tree() {
    std::string templ = (fs::temp_directory_path() / "lw_trust_XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) return;
    dir = templ;
    fs::create_directory(dir + "/sub");
    std::ofstream(dir + "/sub/file") << "x";
    ::chmod((dir + "/sub/file").c_str(), 0644);
  }
  ~Tree() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  std::string dir;
};

TEST(FileTrustTest, OnlyFilesNobodyElseCanChangeUnderFoldersNobodyElseCanChangePass) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    bool ok;           // the file and the folders above it
    bool fileOk;       // the file alone (OpenOwnerOnlyFile)
    bool inputOk;      // the file and its own folder, a sticky one counting as shared (owner-only checks)
  } rows[] = {
      {"ours, 0644", [](const std::string&) {}, true, true, true},
      {"file writable by the group", [](const std::string& d) { ::chmod((d + "/sub/file").c_str(), 0664); }, false, false, false},
      {"file writable by others", [](const std::string& d) { ::chmod((d + "/sub/file").c_str(), 0646); }, false, false, false},
      {"folder writable by others", [](const std::string& d) { ::chmod((d + "/sub").c_str(), 0777); }, false, true, false},
      {"folder writable by the group", [](const std::string& d) { ::chmod((d + "/sub").c_str(), 0775); }, false, true, false},
      // Sticky or not: whoever may add names beside the file may put theirs where one was missing.
      {"sticky folder writable by others", [](const std::string& d) { ::chmod((d + "/sub").c_str(), 01777); }, false, true, false},
      // Further up, a sticky folder only leads to ours: nobody else can rename what is ours in it.
      {"sticky folder above, writable by others", [](const std::string& d) { ::chmod(d.c_str(), 01777); }, true, true, true},
      {"folder above writable by others, not sticky", [](const std::string& d) { ::chmod(d.c_str(), 0777); }, false, true, true},
      {"file of another user",
       [root](const std::string& d) {
         if (root) (void)::chown((d + "/sub/file").c_str(), 12345, 12345);
       },
       !root, !root, !root},
      {"folder of another user",
       [root](const std::string& d) {
         if (root) (void)::chown((d + "/sub").c_str(), 12345, 12345);
       },
       !root, true, !root},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Tree tree;
    ASSERT_FALSE(tree.dir.empty());
    r.spoil(tree.dir);
    UniqueFd fd(::open((tree.dir + "/sub/file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    Status st = CheckNobodyElseCanChange(fd.Get());
    EXPECT_EQ(st.ok(), r.ok) << st.ToString();
    UniqueFd again;
    EXPECT_EQ(OpenOwnerOnlyFile(tree.dir + "/sub/file", &again).ok(), r.fileOk);
    UniqueFd sub(::open((tree.dir + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(CheckOwnerOnlyFd(fd.Get(), "file").ok() && CheckOwnerOnlyFolder(sub.Get(), "sub").ok(), r.inputOk);
  }
}

TEST(FileTrustTest, OwnerOnlyFilesAreNeverLinksPipesOrFolders) {
  Tree tree;
  const std::string& dir = tree.dir;
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(::symlink((dir + "/sub/file").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  UniqueFd fd;
  EXPECT_TRUE(OpenOwnerOnlyFile(dir + "/sub/file", &fd).ok());
  for (const char* name : {"/link", "/pipe", "/sub", "/missing"}) {
    SCOPED_TRACE(name);
    UniqueFd out;
    EXPECT_FALSE(OpenOwnerOnlyFile(dir + name, &out).ok());  // returns at once, also for the pipe
    EXPECT_FALSE(out.valid());
  }
}

}  // namespace
}  // namespace plat
