/*
 * Joins the package version and the build identification into one line of text.
 */
#include "version/version.hpp"

namespace zelk {

std::string_view package_version() { return ZELK_PACKAGE_VERSION; }

std::string client_version_text() {
  std::string text;
  // An empty package version drops the whole prefix, its '|' included.
  if (!package_version().empty()) {
    text += "zelkpy-";
    text += package_version();
    text += "-linux|";
  }
  text += version::compilation_timestamp();
  text += '|';
  text += version::git_rev();
  text += ' ';
  text += version::git_branch();
  text += ' ';
  text += version::git_tag();
  return text;
}

}  // namespace zelk
