// Demangling shared by the type names and the stack traces.
#pragma once

#include <string>

namespace app_utils::detail {

// Demangled text of a symbol or type name, or the name itself when it does not demangle.
std::string demangle(const std::string& name);

}  // namespace app_utils::detail
