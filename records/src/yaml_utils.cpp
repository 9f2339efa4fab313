/*
 * Supplies the YAML code with its per-thread nesting depth, a reader for one value line and a
 * common conversion error.
 */
#include <app_utils/yaml_utils.hpp>

#include <app_utils/string_utils.hpp>

namespace yaml_utils {

// Starts at -1 so that the first increment yields depth 0.
thread_local int _indent_depth = -1;

value_line read_value_line(std::istream& in) {
  value_line v;
  if (!std::getline(in, v.line)) v.line.clear();
  std::string_view text = v.line;
  // Cuts at the first '#', even inside quotes.
  if (const auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  v.text = std::string(app_utils::strutils::strip(text, " \n\t\r"));
  return v;
}

void throw_conversion_failure(std::string location, std::string_view line) {
  throw app_utils::Exception(std::move(location), "failed converting to yaml:", std::string(line));
}

}  // namespace yaml_utils
