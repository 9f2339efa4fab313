#include <app_utils/type_name.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace app_utils {

namespace {

// Demangled text per mangled name; never destroyed, so views into it stay valid even
// during static destruction.
struct DemangleCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<const std::string>> texts;
};

DemangleCache& cache() {
  static auto* c = new DemangleCache;
  return *c;
}

// Returns the demangled text or nullptr when the name does not demangle.
const std::string* demangled(std::string_view name) {
  auto& c = cache();
  std::string key(name);
  std::lock_guard lock(c.mutex);
  auto it = c.texts.find(key);
  if (it != c.texts.end()) return it->second.get();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(key.c_str(), nullptr, nullptr, &status), std::free);
  std::unique_ptr<const std::string> text;
  if (status == 0 && out) text = std::make_unique<const std::string>(out.get());
  const std::string* result = text.get();
  c.texts.emplace(std::move(key), std::move(text));
  return result;
}

}  // namespace

std::string_view parseTypeName(std::string_view name, bool strip_namespace) {
  std::string_view text = name;
  if (const std::string* d = demangled(name)) text = *d;

  if (text.size() > 4 && text.substr(0, 5) == "class") {
    text.remove_prefix(std::min<std::size_t>(6, text.size()));
  } else if (text.size() > 5 && text.substr(0, 6) == "struct") {
    text.remove_prefix(std::min<std::size_t>(7, text.size()));
  }
  if (text.empty()) return text;

  const auto last_gt = text.rfind('>');
  const auto blank = text.find(' ');
  if (blank != std::string_view::npos && (last_gt == std::string_view::npos || blank > last_gt)) {
    text = text.substr(0, blank);
  }
  if (text.empty()) return text;

  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  text.remove_prefix(digits);
  if (text.empty() || !strip_namespace) return text;

  const auto lt = text.find('<');
  std::size_t from = text.size() >= 2 ? text.size() - 2 : 0;
  if (lt != std::string_view::npos && lt < from) from = lt;
  const auto colons = text.rfind("::", from);
  if (colons == std::string_view::npos) return text;
  return text.substr(colons + 2);
}

}  // namespace app_utils
