#include "launcher/base/control_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace lw::launcher {
namespace {

TEST(ControlFilesTest, LineRules) {
  struct Row {
    std::string line;
    std::vector<std::string> dlls;
    std::string work_path;
  };
  const Row rows[] = {
      {"virtual:dll=a.dll", {"a.dll"}, ""},
      {"VIRTUAL:DLL=A.DLL", {"A.DLL"}, ""},
      {"Virtual:Dll= spaced ", {" spaced "}, ""},        // values are not trimmed
      {"virtual:dll =a.dll", {}, ""},                     // the blank belongs to the key
      {"virtual:dll", {""}, ""},                          // no '=': the whole line is the key
      {"virtual:dll=a=b", {"a=b"}, ""},
      {"virtual:workpath=w", {}, "w"},
      {"virtual:", {}, ""},
      {"virtua", {}, ""},
      {"default:HeadOfficeServer=x:1", {}, ""},
      {" virtual:dll=a.dll", {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EngineControl c;
    ApplyControlLine(r.line, true, &c);
    EXPECT_EQ(c.dlls, r.dlls);
    EXPECT_EQ(c.work_path, r.work_path);
  }
  EngineControl c;
  c.work_path = "kept";
  ApplyControlLine("virtual:workpath=new", false, &c);
  EXPECT_EQ(c.work_path, "kept");
}

TEST(ControlFilesTest, ReadsLinesDroppingOneCarriageReturnAndCutsLongLines) {
  // A folder of our own: the shared temporary folder holds nothing the launcher reads as its own.
  char folder[] = "/tmp/lw_ctl_XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  auto path = std::filesystem::path(folder) / "lumo.ctl";
  {
    std::ofstream out(path, std::ios::binary);
    out << "virtual:dll=a.dll\r\n"
        << "virtual:dll=b.dll\r\r\n"
        << "virtual:workpath=" << std::string(40000, 'w') << "\n"
        << "virtual:workpath=last";  // no line end
  }
  EngineControl c;
  ASSERT_TRUE(ReadControlFile(path.string(), true, &c));
  EXPECT_EQ(c.dlls, (std::vector<std::string>{"a.dll", "b.dll\r"}));
  EXPECT_EQ(c.work_path, "last");

  EngineControl longest;
  std::ofstream(path, std::ios::binary) << "virtual:workpath=" << std::string(40000, 'w') << "\nvirtual:dll=z\n";
  ASSERT_TRUE(ReadControlFile(path.string(), true, &longest));
  EXPECT_EQ(longest.work_path.size(), 32 * 1024 - 17u);
  EXPECT_EQ(longest.dlls, std::vector<std::string>{"z"});  // the rest of the long line is not a line
  std::filesystem::remove(path);

  EngineControl none;
  EXPECT_FALSE(ReadControlFile(path.string(), true, &none));
  EXPECT_TRUE(none.dlls.empty());
  std::filesystem::remove(folder);
}

}  // namespace
}  // namespace lw::launcher
