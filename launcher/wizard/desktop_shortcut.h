// A desktop shortcut to an installed program: a Desktop Entry file in the user's desktop folder.
#pragma once

#include <string>

namespace lw::launcher {

// The user's desktop folder: XDG_DESKTOP_DIR from the user-dirs file of `config_home` ($HOME/.config
// when empty), with "$HOME" standing for `home`; else `home` + "/Desktop".
std::string XdgDesktopFolder(const std::string& home, const std::string& config_home);

// Writes `desktop` + "/" + name + ".desktop" (a "/" or NUL in the name made "_"), atomically, mode 0755.
// The icon is named only when an icon file (same stem, .png or .svg) lies beside the target. The icon
// index of the original shell links has no meaning here and is ignored. False when it cannot be written.
bool CreateDesktopShortcut(const std::string& target, const std::string& name, int icon_index,
                           const std::string& desktop);

// The file's text (for the writer and its tests).
std::string DesktopEntryText(const std::string& target, const std::string& name, const std::string& icon);

}  // namespace lw::launcher
