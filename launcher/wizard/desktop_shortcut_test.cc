/*
 * Checks the desktop shortcut code against real files in a fresh folder under /tmp. It first
 * resolves the desktop folder, then creates shortcuts there and compares their full text and mode.
 */
#include "launcher/wizard/desktop_shortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lw::launcher {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  // A file that cannot be opened reads as empty text, so the comparison fails.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DesktopShortcutTest, EntryFileInTheXdgDesktopFolder) {
  char tmpl[] = "/tmp/lw_desk_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path home = tmpl;
  fs::create_directories(home / ".config");
  // A folder not called "Desktop" shows that the value came from the file and not from the
  // fallback.
  fs::create_directories(home / "Schreibtisch");
  std::ofstream(home / ".config/user-dirs.dirs") << "# dirs\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  const std::string desktop = XdgDesktopFolder(home.string(), "");
  EXPECT_EQ(desktop, (home / "Schreibtisch").string());
  EXPECT_EQ(XdgDesktopFolder((home / "none").string(), ""), (home / "none/Desktop").string());

  fs::create_directories(home / "Tavelin/Pos");
  const std::string target = (home / "Tavelin/Pos/Sorvel.exe").string();
  std::ofstream(home / "Tavelin/Pos/Sorvel.png") << "png";
  ASSERT_TRUE(CreateDesktopShortcut(target, "Sorvel", 0, desktop));
  const fs::path file = home / "Schreibtisch/Sorvel.desktop";
  EXPECT_EQ(Read(file), "[Desktop Entry]\nType=Application\nName=Sorvel\nComment=Sorvel\nExec=\"" + target +
                            "\"\nPath=" + (home / "Tavelin/Pos").string() + "\nTerminal=false\nIcon=" +
                            (home / "Tavelin/Pos/Sorvel.png").string() + "\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The outside validator runs only where it is installed.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + file.string() + "'").c_str()), 0);
  }

  // A name with a separator stays in the folder; quotes, dollars and percent signs cannot reach a shell.
  ASSERT_TRUE(CreateDesktopShortcut("/opt/a b/$x%\"y\\z", "a/b\nc", 0, desktop));
  // The file name keeps the raw line break while the values hold "\n" as two characters. In Exec
  // the target's single backslash has become four. No icon file lies beside this target, so there
  // is no Icon line.
  EXPECT_EQ(Read(home / "Schreibtisch/a_b\nc.desktop"),
            "[Desktop Entry]\nType=Application\nName=a/b\\nc\nComment=a/b\\nc\n"
            "Exec=\"/opt/a b/\\\\$x%%\\\\\"y\\\\\\\\z\"\nPath=/opt/a b\nTerminal=false\n");
  fs::remove_all(home);
}

}  // namespace
}  // namespace lw::launcher
