#pragma once
#include <string>
#include <string_view>

// Build identification, fixed when the program is built.
namespace version {
std::string_view compilation_timestamp();
std::string_view git_rev();
std::string_view git_branch();
std::string_view git_tag();
}  // namespace version

namespace zelk {
// "zelkpy-<package>-linux|<time stamp>|<rev> <branch> <tag>"
std::string client_version_text();
std::string_view package_version();
}  // namespace zelk
