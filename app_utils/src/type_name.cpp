/*
 * Turns mangled C++ type names into short readable text and remembers each result. A lookup in
 * parseTypeName() runs under one mutex; on a miss the name is demangled, trimmed by readable() and
 * stored under its mangled form. Callers get a view into the stored string, not a copy.
 */
#include <app_utils/type_name.hpp>
#include <app_utils/locks.hpp>

#include "demangle.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace app_utils {

namespace detail {

std::string demangle(const std::string& name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  // A name that is not a valid mangled one is passed through unchanged.
  if (status != 0 || !out) return name;
  return std::string(out.get());
}

}  // namespace detail

namespace {

// Readable text per mangled name, one map for each strip_namespace choice. Never destroyed,
// so views into it stay valid even during static destruction; map nodes do not move.
struct TextCache {
  app_utils::mutex mutex{app_utils::lock_rank::leaf};
  std::unordered_map<std::string, const std::string> texts[2] ZELK_GUARDED_BY(mutex);
};

TextCache& cache() {
  static auto* c = new TextCache;
  return *c;
}

// Drops a class/struct keyword, trailing words, leading digits and, when asked, the namespaces.
std::string_view readable(std::string_view text, bool strip_namespace) {
  if (text.size() > 4 && text.substr(0, 5) == "class") {
    text.remove_prefix(std::min<std::size_t>(6, text.size()));
  } else if (text.size() > 5 && text.substr(0, 6) == "struct") {
    text.remove_prefix(std::min<std::size_t>(7, text.size()));
  }
  if (text.empty()) return text;

  const auto last_gt = text.rfind('>');
  const auto blank = text.find(' ');
  // A blank inside template arguments does not count: "Map<int, long>" stays whole, while "Foo
  // const" becomes "Foo".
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
  // Searching back from the first '<' leaves qualifiers inside the arguments alone: in
  // "a::B<c::D>" the search starts at 4, finds "::" at 1 and returns "B<c::D>".
  if (lt != std::string_view::npos && lt < from) from = lt;
  const auto colons = text.rfind("::", from);
  if (colons == std::string_view::npos) return text;
  return text.substr(colons + 2);
}

}  // namespace

std::string_view parseTypeName(std::string_view name, bool strip_namespace) {
  auto& c = cache();
  std::string key(name);
  app_utils::lock_guard lock(c.mutex);
  auto& texts = c.texts[strip_namespace ? 1 : 0];
  auto it = texts.find(key);
  if (it == texts.end()) {
    const std::string full = detail::demangle(key);
    // readable() returns a view into full, so the text is copied into the map before full goes
    // away.
    it = texts.emplace(std::move(key), std::string(readable(full, strip_namespace))).first;
  }
  return it->second;
}

}  // namespace app_utils
