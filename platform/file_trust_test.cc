/*
 * Builds small folder trees in the temporary directory, changes an owner, a mode or a link in
 * them, and compares what the trust checks answer, down to the words of the refusal. Two tests
 * make a fresh Tree for each row of a table, apply the row's change and run the checks, so no
 * change leaks into the next row. Expected texts carry placeholders that are filled in just before
 * the comparison, since the folder's name differs on each run. Rows that give something to another
 * user need root; without it they expect success or are skipped. One test forks, so that the
 * rights it gives up are lost in the child alone.
 */
#include "platform/file_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/folder_writer.h"
#include "platform/testing/privileges.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

// A temporary folder with "sub/file" (0644) in it, removed with the object.
struct Tree {
  // A failed mkdtemp leaves dir empty instead of reporting anything, so a test must assert that
  // dir is not empty before it uses the tree. The file's mode is set by chmod because the mode a
  // new file gets depends on the umask.
  Tree() {
    std::string templ = (fs::temp_directory_path() / "lw_trust_XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    // It makes the folder with mode 0700, so the top of the tree starts closed to others.
    if (mkdtemp(templ.data()) == nullptr) return;
    dir = templ;
    fs::create_directory(dir + "/sub");
    std::ofstream(dir + "/sub/file") << "x";
    ::chmod((dir + "/sub/file").c_str(), 0644);
  }
  ~Tree() {
    std::error_code ec;
    // With an empty dir there is nothing to remove. The error_code overload reports a failure
    // there instead of throwing, which a destructor must not do.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  std::string dir;
};

// Each refusal names the file or folder, whose it is or who may write it, and the change that ends it.
TEST(FileTrustTest, OnlyFilesNobodyElseCanChangeUnderFoldersNobodyElseCanChangePass) {
  const bool root = ::geteuid() == 0;
  // The three expectations differ by how far up a check looks. With 0777 on the top folder, ok is
  // false but fileOk and inputOk stay true, because the owner-only checks look no higher than
  // "sub". With 01777 on "sub", fileOk alone is true.
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    bool ok;           // the file and the folders above it
    bool fileOk;       // the file alone (OpenOwnerOnlyFile)
    bool inputOk;      // the file and its own folder, a sticky one counting as shared (owner-only checks)
    const char* says;  // CheckNobodyElseCanChange's refusal, {} the folder, @ the other user
  } rows[] = {
      {"ours, 0644", [](const std::string&) {}, true, true, true, ""},
      {"file writable by the group", [](const std::string& d) { ::chmod((d + "/sub/file").c_str(), 0664); }, false,
       false, false,
       "{}/sub/file can be written by other users (mode 0664): anyone could have changed it; remove it (rm "
       "{}/sub/file) and install the maker's file afresh in {}/sub"},
      {"file writable by others", [](const std::string& d) { ::chmod((d + "/sub/file").c_str(), 0646); }, false, false,
       false, "(mode 0646): anyone could have changed it; remove it (rm {}/sub/file) and install the maker's file "
              "afresh in {}/sub"},
      {"folder writable by others", [](const std::string& d) { ::chmod((d + "/sub").c_str(), 0777); }, false, true,
       false,
       "folder {}/sub can be written by other users (mode 0777), sticky or not, who could exchange {}/sub/file; "
       "remove {}/sub/file (rm {}/sub/file), make the folder writable by its owner only (chmod go-w {}/sub), then "
       "install the maker's file afresh in {}/sub"},
      {"folder writable by the group", [](const std::string& d) { ::chmod((d + "/sub").c_str(), 0775); }, false, true,
       false, "folder {}/sub can be written by other users (mode 0775), sticky or not, who could exchange "
              "{}/sub/file; remove {}/sub/file (rm {}/sub/file), make the folder writable by its owner only (chmod "
              "g-w {}/sub), then install the maker's file afresh in {}/sub"},
      // Sticky or not: whoever may add names beside the file may put theirs where one was missing.
      {"sticky folder writable by others", [](const std::string& d) { ::chmod((d + "/sub").c_str(), 01777); }, false,
       true, false, "(mode 1777), sticky or not, who could exchange {}/sub/file; remove {}/sub/file (rm {}/sub/file), "
                    "make the folder writable by its owner only (chmod go-w {}/sub), then install the maker's file "
                    "afresh in {}/sub"},
      // Further up, a sticky folder only leads to ours: nobody else can rename what is ours in it.
      {"sticky folder above, writable by others", [](const std::string& d) { ::chmod(d.c_str(), 01777); }, true, true,
       true, ""},
      {"folder above writable by others, not sticky", [](const std::string& d) { ::chmod(d.c_str(), 0777); }, false,
       true, true, "folder {} can be written by other users (mode 0777), who could exchange {}/sub/file; remove "
                   "{}/sub/file (rm {}/sub/file), make the folder writable by its owner only (chmod go-w {}), then "
                   "install the maker's file afresh in {}/sub"},
      {"file of another user",
       [root](const std::string& d) {
         // Giving a file away takes root. Otherwise the tree stays as it was, which is why this
         // row's three expectations are !root and its text is then empty: an ordinary user expects
         // success here.
         if (root) (void)::chown((d + "/sub/file").c_str(), 65534, 65534);
       },
       !root, !root, !root,
       root ? "{}/sub/file belongs to another user, @; code is loaded only from files of root or of this program's "
              "user, and whoever owns it chose what it holds: remove it (rm {}/sub/file) and install the maker's file "
              "afresh in {}/sub"
            : ""},
      {"folder of another user",
       [root](const std::string& d) {
         // Only the folder changes hands, the file in it stays ours. So fileOk is true even as
         // root, while the two results that take the folder into account turn false.
         if (root) (void)::chown((d + "/sub").c_str(), 65534, 65534);
       },
       !root, true, !root,
       root ? "folder {}/sub belongs to another user, @, who could exchange {}/sub/file; put the maker's file in a "
              "folder of root or of this program's user, or remove {}/sub/file (rm {}/sub/file), have root give the "
              "folder to root (chown root {}/sub), then install the maker's file afresh in {}/sub"
            : ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Tree tree;
    ASSERT_FALSE(tree.dir.empty());
    r.spoil(tree.dir);
    // Opened after the change, because the checks judge the open file and must meet the owner and
    // modes the row has set.
    UniqueFd fd(::open((tree.dir + "/sub/file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    Status st = CheckNobodyElseCanChange(fd.Get());
    EXPECT_EQ(st.ok(), r.ok) << st.ToString();
    std::string says = r.says;
    // Each pass replaces the first placeholder left, and the loop ends when none is found. The
    // text put in must therefore not contain the placeholder itself, or the search would find it
    // again for ever.
    for (size_t at; (at = says.find("{}")) != std::string::npos;) says.replace(at, 2, tree.dir);
    for (size_t at; (at = says.find('@')) != std::string::npos;) says.replace(at, 1, OwnerText(65534));
    // The rows that expect success have an empty text, which find reports at position 0 of
    // whatever message there is, so this line holds for them without a case of its own.
    EXPECT_NE(st.message().find(says), std::string::npos) << st.message();
    // A file someone else could have written is never given to root nor closed: only put in place afresh.
    EXPECT_EQ(st.message().find("chown root " + tree.dir + "/sub/file"), std::string::npos) << st.message();
    EXPECT_EQ(st.message().find("chmod go-w " + tree.dir + "/sub/file"), std::string::npos) << st.message();
    UniqueFd again;
    EXPECT_EQ(OpenOwnerOnlyFile(tree.dir + "/sub/file", &again).ok(), r.fileOk);
    UniqueFd sub(::open((tree.dir + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The file and its folder are judged by separate calls, so both must pass for the result to be
    // true. In the 0775 folder row the file passes and the folder does not, which gives the
    // expected false.
    EXPECT_EQ(CheckOwnerOnlyFd(fd.Get(), "file").ok() && CheckOwnerOnlyFolder(sub.Get(), "sub").ok(), r.inputOk);
  }
}

TEST(FileTrustTest, OwnerOnlyFilesAreNeverLinksPipesOrFolders) {
  Tree tree;
  const std::string& dir = tree.dir;
  ASSERT_FALSE(dir.empty());
  // The link leads to the very file that is accepted below, so its refusal can come only from its
  // being a link.
  ASSERT_EQ(::symlink((dir + "/sub/file").c_str(), (dir + "/link").c_str()), 0);
  // Nobody opens this pipe for writing, so a plain open for reading would wait without end. A
  // check that waited would show as a hanging test.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  UniqueFd fd;
  EXPECT_TRUE(OpenOwnerOnlyFile(dir + "/sub/file", &fd).ok());
  struct Row {
    const char* name;
    // The row for the missing file asks only that the message name the path; the others also fix
    // the reason and the remedy.
    const char* says;  // {} the folder
  } const rows[] = {
      {"/link", "{}/link is a symbolic link; it is read only as a regular file (remove it (rm {}/link) and put the "
                "file itself there)"},
      {"/pipe", "{}/pipe is a pipe of @, not a regular file; remove it (rm {}/pipe)"},
      {"/sub", "{}/sub is a folder of @, not a regular file; remove it (rm -r {}/sub)"},
      {"/missing", "{}/missing"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UniqueFd out;
    Status st = OpenOwnerOnlyFile(dir + r.name, &out);
    EXPECT_FALSE(st.ok());  // returns at once, also for the pipe
    EXPECT_FALSE(out.valid());
    std::string says = r.says;
    for (size_t at; (at = says.find("{}")) != std::string::npos;) says.replace(at, 2, dir);
    // Here the owner is whoever runs the test, since the test made the pipe and the folder itself,
    // unlike the rows elsewhere that give things to user 65534.
    for (size_t at; (at = says.find('@')) != std::string::npos;) says.replace(at, 1, OwnerText(::geteuid()));
    EXPECT_NE(st.message().find(says), std::string::npos) << st.message();
  }
}

// A file of ours that we may not read (mode 0000) is refused with the change that lets us read it; the
// open is tried by a child that gave up root's rights over file modes, so that it runs as root too.
TEST(FileTrustTest, OwnerOnlyFileWeMayNotReadSaysHowToLetUs) {
  Tree tree;
  ASSERT_FALSE(tree.dir.empty());
  const std::string file = tree.dir + "/sub/file";
  // The file stays ours, so neither its owner nor a write bit is a reason to refuse it; what is
  // left is that it cannot be read.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The rights are dropped in a child because the tests that run later in this process still need
  // them. The child sends its result back as text through the pipe.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Status 2 tells the parent that the set-up failed and not the check: the file could still be
    // read. _exit skips destructors and exit handlers, so the child's copy of tree does not delete
    // the folder under the parent.
    if (!test_support::DropFileModeOverride() || ::access(file.c_str(), R_OK) == 0) _exit(2);
    UniqueFd fd;
    const Status st = OpenOwnerOnlyFile(file, &fd);
    const std::string text = st.ok() ? "opened" : st.ToString();
    _exit(::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[512];
  // The loop ends when read returns 0, which takes every write end to be closed; that is why the
  // parent has just closed its own. Reading comes before waitpid, so a child with much to say
  // cannot block on a full pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " (2: rights not dropped)";
  EXPECT_EQ(said, file + " cannot be read by this program's user, " + OwnerText(::geteuid()) + " (mode 0000), owner " +
                      OwnerText(::geteuid()) + "; make it readable by its owner (chmod u+r " + file + ")");
}

// Code is reached through a link only when nobody else could have made the link or changed where it
// leads: the link and its folder are root's or ours, the folder writable by nobody else (sticky or not),
// and the folders before it open to others only when sticky. Each link of a chain is judged.
TEST(FileTrustTest, CodeIsReachedOnlyThroughLinksNobodyElseCouldHaveMade) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    // Taken as it stands when it begins with a slash, otherwise joined to the tree's folder.
    const char* open;  // below the tree
    std::function<void(const std::string& dir)> make;
    const char* refusal;  // empty: opened
    bool needsRoot = false;
  } rows[] = {
      {"the file itself", "real/lumo.dll", [](const std::string&) {}, ""},
      {"our link in our lane", "lane/lumo.dll",
       [](const std::string& d) { ASSERT_EQ(::symlink("../real/lumo.dll", (d + "/lane/lumo.dll").c_str()), 0); }, ""},
      {"an absolute link and a chain of ours", "lane/a",
       [](const std::string& d) {
         // Covers both ways a target is read: "b" is relative and looked up in lane, where the
         // first link stands, and the second link starts again from the root.
         ASSERT_EQ(::symlink("b", (d + "/lane/a").c_str()), 0);
         ASSERT_EQ(::symlink((d + "/real/lumo.dll").c_str(), (d + "/lane/b").c_str()), 0);
       },
       ""},
      {"a folder on the way that is our link", "lane/bin/lumo.dll",
       [](const std::string& d) { ASSERT_EQ(::symlink("../real", (d + "/lane/bin").c_str()), 0); }, ""},
      {"our lane below a sticky folder others may write", "lane/lumo.dll",
       [](const std::string& d) {
         ASSERT_EQ(::symlink("../real/lumo.dll", (d + "/lane/lumo.dll").c_str()), 0);
         // The sticky folder is further up and does not hold the link itself, so it is allowed;
         // the same mode on lane is refused in a later row.
         ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
       },
       ""},
      {"a link of another user", "lane/lumo.dll",
       [](const std::string& d) {
         ASSERT_EQ(::symlink("../real/lumo.dll", (d + "/lane/lumo.dll").c_str()), 0);
         // lchown changes the link itself. chown would follow it and give away the engine file,
         // leaving the link ours.
         ASSERT_EQ(::lchown((d + "/lane/lumo.dll").c_str(), 65534, 65534), 0);
       },
       "the link {}/lane/lumo.dll is not followed: it belongs to another user, @; code is reached only through links "
       "of root or of this program's user (remove it (rm {}/lane/lumo.dll) and put the file itself there)", true},
      {"our link in a lane of another user", "lane/lumo.dll",
       [](const std::string& d) {
         ASSERT_EQ(::symlink("../real/lumo.dll", (d + "/lane/lumo.dll").c_str()), 0);
         // The link was made before and still belongs to us, so the refusal has to come from the
         // folder's owner.
         ASSERT_EQ(::chown((d + "/lane").c_str(), 65534, 65534), 0);
       },
       "its folder {}/lane belongs to another user, @; code is reached only through links in folders nobody else may "
       "write (give the folder to root (chown root {}/lane))", true},
      {"our link in a sticky lane others may write", "lane/lumo.dll",
       [](const std::string& d) {
         ASSERT_EQ(::symlink("../real/lumo.dll", (d + "/lane/lumo.dll").c_str()), 0);
         ASSERT_EQ(::chmod((d + "/lane").c_str(), 01777), 0);
       },
       "its folder {}/lane can be written by other users (mode 1777), sticky or not; code is reached only through "
       "links in folders nobody else may write (make the folder writable by its owner only (chmod go-w {}/lane))"},
      {"our link in a lane its group writes", "lane/lumo.dll",
       [](const std::string& d) {
         ASSERT_EQ(::symlink("../real/lumo.dll", (d + "/lane/lumo.dll").c_str()), 0);
         ASSERT_EQ(::chmod((d + "/lane").c_str(), 0775), 0);
       },
       "its folder {}/lane can be written by other users (mode 0775), sticky or not; code is reached only through "
       "links in folders nobody else may write (make the folder writable by its owner only (chmod g-w {}/lane))"},
      {"our lane in a folder others may write, not sticky", "open/lane/lumo.dll",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir((d + "/open").c_str(), 0777), 0);
         // mkdir's mode is cut by the umask, typically to 0755, so chmod sets the 0777 that the
         // expected text quotes.
         ASSERT_EQ(::chmod((d + "/open").c_str(), 0777), 0);
         ASSERT_EQ(::mkdir((d + "/open/lane").c_str(), 0755), 0);
         ASSERT_EQ(::symlink("../../real/lumo.dll", (d + "/open/lane/lumo.dll").c_str()), 0);
       },
       "folder {}/open on its way can be written by other users (mode 0777) (make it writable by its owner only "
       "(chmod go-w {}/open))"},
      {"the second link of a chain in a folder others may write", "lane/lumo.dll",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir((d + "/shared").c_str(), 01777), 0);
         ASSERT_EQ(::chmod((d + "/shared").c_str(), 01777), 0);
         ASSERT_EQ(::symlink("../shared/lumo.dll", (d + "/lane/lumo.dll").c_str()), 0);
         // The first link is sound in a sound folder and this one is ours too; what fails is the
         // folder shared. The refusal must name both this link and the path that was asked for.
         ASSERT_EQ(::symlink("../real/lumo.dll", (d + "/shared/lumo.dll").c_str()), 0);
       },
       "the link {}/shared/lumo.dll on the way to {}/lane/lumo.dll is not followed"},
      {"a loop of links", "lane/a",
       [](const std::string& d) {
         // Each link leads to the other, so no file is ever reached and only the limit on links
         // ends the walk.
         ASSERT_EQ(::symlink("b", (d + "/lane/a").c_str()), 0);
         ASSERT_EQ(::symlink("a", (d + "/lane/b").c_str()), 0);
       },
       "leads through too many links"},
      {"a link through /proc", "lane/lumo.dll",
       [](const std::string& d) {
         // /proc/self/root is the process's own root, so this leads to the same engine file that
         // other rows open. The refusal thus rests on the way taken and not on the file.
         ASSERT_EQ(::symlink(("/proc/self/root" + d + "/real/lumo.dll").c_str(), (d + "/lane/lumo.dll").c_str()), 0);
       },
       "the link {}/lane/lumo.dll is not followed: it leads through /proc, where a name leads wherever the process "
       "that asks has something open (remove it (rm {}/lane/lumo.dll) and put the file itself there)"},
      {"a path through /proc", "/proc/self/root{}/real/lumo.dll", [](const std::string&) {},
       "leads through /proc, where a name leads wherever the process that asks has something open; name the file by "
       "its real path"},
      {"a link to a pipe", "lane/lumo.dll",
       [](const std::string& d) {
         // Here the link passes and its target fails: the pipe must be opened without waiting for
         // a writer and then turned down for its kind.
         ASSERT_EQ(::mkfifo((d + "/real/pipe").c_str(), 0644), 0);
         ASSERT_EQ(::symlink("../real/pipe", (d + "/lane/lumo.dll").c_str()), 0);
       },
       "is not a regular file"},
      {"a link to nothing", "lane/lumo.dll",
       [](const std::string& d) { ASSERT_EQ(::symlink("../real/gone.dll", (d + "/lane/lumo.dll").c_str()), 0); },
       "is missing (no {}/real/gone.dll)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.needsRoot && !root) continue;  // only root can give a file away
    Tree tree;
    const std::string& d = tree.dir;
    ASSERT_FALSE(d.empty());
    // 0755 has no write bit for group or others and a umask can only take bits away, so both
    // folders start out sound whatever the umask is.
    ASSERT_EQ(::mkdir((d + "/real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/lane").c_str(), 0755), 0);
    std::ofstream(d + "/real/lumo.dll") << "engine";
    // An ASSERT that fails inside make returns from the lambda only. The row still runs on, with
    // the test already marked as failed.
    r.make(d);
    std::string refusal = r.refusal, open = r.open;
    for (size_t at; (at = refusal.find("{}")) != std::string::npos;) refusal.replace(at, 2, d);
    for (size_t at; (at = refusal.find('@')) != std::string::npos;) refusal.replace(at, 1, OwnerText(65534));
    // The path through /proc needs the tree's folder in its middle:
    // "/proc/self/root{}/real/lumo.dll" turns into /proc/self/root, then the folder, then
    // /real/lumo.dll.
    for (size_t at; (at = open.find("{}")) != std::string::npos;) open.replace(at, 2, d);
    UniqueFd fd;
    Status st = OpenCodeFile(open[0] == '/' ? open : d + "/" + open, &fd);
    EXPECT_EQ(st.ok(), refusal.empty()) << st.ToString();
    EXPECT_EQ(fd.valid(), st.ok());
    if (refusal.empty()) {
      char buf[16] = {};
      // Reading the content shows that the descriptor is the file in real, not just that something
      // was opened. The file holds 6 bytes, and the zeroed rest of buf ends the string for the
      // next comparison.
      EXPECT_EQ(::read(fd.Get(), buf, sizeof buf), 6);
      EXPECT_STREQ(buf, "engine");
    } else {
      EXPECT_NE(st.message().find(refusal), std::string::npos) << st.message();
    }
  }
}

}  // namespace
}  // namespace plat
