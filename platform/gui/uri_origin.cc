// Compiled into the front and into the window module, which decides with it which documents are ours.
#include "platform/gui/gtk_page_dialog.h"

namespace plat {

namespace {

bool LowerEqual(char a, char b) {
  if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
  if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
  return a == b;
}

}  // namespace

bool UriHasOrigin(const std::string& uri, const std::string& origin) {
  if (origin.empty() || uri.size() < origin.size()) return false;
  for (size_t i = 0; i < origin.size(); ++i) {
    if (!LowerEqual(uri[i], origin[i])) return false;
  }
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace plat
