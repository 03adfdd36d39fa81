// The launcher and its own modules carry the version note the process descriptions report.
#include <gtest/gtest.h>

#include <string>

#include "exchange/describe/module_version.h"

namespace {

TEST(ModuleVersion, LauncherAndItsModulesCarryTheirVersion) {
  const std::string folder = std::string(LUMOWIN_TESTHOST).substr(0, std::string(LUMOWIN_TESTHOST).rfind('/'));
  for (const std::string& path : {std::string(LUMOWIN_TESTHOST), folder + "/lumowin", folder + "/lumowin_gui.so",
                                  folder + "/lumowin_http.so"}) {
    char text[32] = {};
    EXPECT_TRUE(lw::exchange::ModuleVersionText(path.c_str(), text, sizeof text)) << path;
    EXPECT_STREQ(text, "1.0-0.0") << path;
  }
}

}  // namespace
