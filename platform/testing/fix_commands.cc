/*
 * Scans a message for parenthesised text and carries out each piece that begins with a known verb,
 * by direct calls and without a shell. FollowFixCommands finds and splits the commands and Follow
 * applies one; a command that fails does not stop those after it.
 */
#include "platform/testing/fix_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace plat::test_support {
namespace {

// The verbs a way out may name, longest first where one begins another.
constexpr std::string_view kVerbs[] = {"rm -r", "rm", "chmod go-w", "chmod g-w", "chmod o-w", "chown root"};

// Carries out one "(VERB TARGET)"; true when it took effect.
bool Follow(std::string_view verb, const std::string& target, std::vector<std::string>* removed) {
  struct stat sb {};
  if (verb == "rm" || verb == "rm -r") {
    std::error_code ec;
    removed->push_back(target);
    return verb == "rm" ? ::unlink(target.c_str()) == 0 : std::filesystem::remove_all(target, ec) > 0;
  }
  if (verb == "chown root") return ::chown(target.c_str(), 0, 0) == 0;
  if (::stat(target.c_str(), &sb) != 0) return false;
  // Looks for "o-" because a bare "o" also occurs in "chmod". Mode 0666 becomes 0644 under go-w
  // and 0646 under g-w.
  const mode_t bits = (verb.find('g') != std::string_view::npos ? S_IWGRP : 0) |
                      (verb.find("o-") != std::string_view::npos ? S_IWOTH : 0);
  return ::chmod(target.c_str(), sb.st_mode & 07777 & ~bits) == 0;
}

}  // namespace

bool FollowFixCommands(const std::string& text, std::vector<std::string>* removed) {
  bool acted = false;
  for (size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
    const size_t close = text.find(')', open);
    if (close == std::string::npos) break;
    const std::string_view inside(text.data() + open + 1, close - open - 1);
    for (std::string_view verb : kVerbs) {
      // The size test demands a target of at least one character and keeps the index in range; the
      // space test stops "rm" from matching "rmdir x".
      if (inside.size() <= verb.size() + 1 || inside.substr(0, verb.size()) != verb || inside[verb.size()] != ' ') {
        continue;
      }
      // Follow stands left of the ||, so it runs even after an earlier command took effect.
      acted = Follow(verb, std::string(inside.substr(verb.size() + 1)), removed) || acted;
      break;
    }
  }
  return acted;
}

}  // namespace plat::test_support
