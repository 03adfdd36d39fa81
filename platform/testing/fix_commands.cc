#include "platform/testing/fix_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace plat::test_support {

bool FollowFixCommands(const std::string& text, std::vector<std::string>* removed) {
  static const std::regex command(R"(\((rm -r|rm|chmod (?:go|g|o)-w|chown root) ([^)]+)\))");
  bool acted = false;
  for (std::sregex_iterator m(text.begin(), text.end(), command), end; m != end; ++m) {
    const std::string verb = (*m)[1], target = (*m)[2];
    struct stat sb {};
    if (verb == "rm" || verb == "rm -r") {
      std::error_code ec;
      acted = (verb == "rm" ? ::unlink(target.c_str()) == 0 : std::filesystem::remove_all(target, ec) > 0) || acted;
      removed->push_back(target);
    } else if (verb.rfind("chmod ", 0) == 0 && ::stat(target.c_str(), &sb) == 0) {
      const mode_t bits = (verb.find('g') != std::string::npos ? S_IWGRP : 0) |
                          (verb.find("o-") != std::string::npos ? S_IWOTH : 0);
      acted = ::chmod(target.c_str(), sb.st_mode & 07777 & ~bits) == 0 || acted;
    } else if (verb == "chown root") {
      acted = ::chown(target.c_str(), 0, 0) == 0 || acted;
    }
  }
  return acted;
}

}  // namespace plat::test_support
