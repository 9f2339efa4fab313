#pragma once
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// The module runs only under the interpreter version it was built for:
// `runtime` must start with `compiled` ("3.11") and not continue with a digit.
// Returns the ImportError text on a mismatch.
inline std::optional<std::string> python_version_mismatch(std::string_view compiled,
                                                          std::string_view runtime) {
  const bool prefix = runtime.substr(0, compiled.size()) == compiled;
  const bool next_is_digit = runtime.size() > compiled.size() &&
                             std::isdigit(static_cast<unsigned char>(runtime[compiled.size()]));
  if (prefix && !next_is_digit) return std::nullopt;
  return "Python version mismatch: module was compiled for Python " + std::string(compiled) +
         ", but the interpreter version is incompatible: " + std::string(runtime) + ".";
}

}  // namespace zelk
