// Version texts and filters as they come from devices, file names and Python arguments:
// every input parses or raises one of the documented errors, views stay inside the text
// they were taken from, and copies of a version record stand on their own.
// The first byte picks the function (an exception text carries a stack trace, so one call
// per input keeps the rate up); the rest holds up to four "\n"-separated texts: version,
// filter, platform, file name.
#include <common/version_utils.hpp>

#include <app_utils/exception.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const app_utils::Exception&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

void require(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

std::string joined(const zelk::version_info_t& v) {
  std::string out;
  for (auto part : {v.app_full, v.compiler, v.compile_timestamp, v.git_info, v.name, v.app_type,
                    v.app_version, v.app_arch}) {
    out += part;
    out += '\x1f';
  }
  return out;
}

void check_copies(std::string_view version) {
  auto original = std::make_unique<zelk::version_info_t>(std::string(version));
  const auto expected = joined(*original);
  const zelk::version_info_t copy(*original);
  zelk::version_info_t assigned("a-1-b");
  assigned = *original;
  original.reset();
  for (const auto* v : {&copy, static_cast<const zelk::version_info_t*>(&assigned)}) {
    require(joined(*v) == expected);
    for (auto part : {v->app_full, v->compiler, v->compile_timestamp, v->git_info, v->name,
                      v->app_type, v->app_version, v->app_arch}) {
      require(inside(part, v->text()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(nullptr);  // the selection's console lines are not under test
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0] % 6;
  // Each text its own exact-size allocation, so a read past its end is caught.
  std::vector<std::unique_ptr<char[]>> storage;
  std::vector<std::string_view> texts;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (texts.size() < 4) {
    const auto cut = texts.size() == 3 ? std::string_view::npos : input.find('\n');
    const auto piece = input.substr(0, cut);
    storage.push_back(std::make_unique<char[]>(piece.size() + 1));
    std::copy(piece.begin(), piece.end(), storage.back().get());
    texts.emplace_back(storage.back().get(), piece.size());
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  }
  const auto version = texts[0], filter = texts[1], platform = texts[2], file = texts[3];

  switch (pick) {
    case 0:
      guarded([&] {
        for (auto piece : zelk::parse_version_numbers(version)) require(inside(piece, version));
      });
      break;
    case 1:
      guarded([&] {
        int major = 0, minor = 0, patch = 0;
        zelk::parse_version_Mmp(version, major, minor, patch);
      });
      break;
    case 2:
      guarded([&] {
        std::string_view software, number, arch;
        zelk::parse_version(version, software, number, arch);
        require(!software.empty() && !number.empty() && !arch.empty());
        require(inside(software, version) && inside(number, version) && inside(arch, version));
      });
      break;
    case 3:
      require(inside(zelk::parse_operand(filter), filter));
      require(inside(zelk::scrub_update_file_path(file), file));
      guarded([&] { zelk::version_matches_filter(version, filter); });
      break;
    case 4:
      guarded([&] {
        std::vector<std::string> selected, rejected, other;
        zelk::categorize_binary(version, filter, platform, file, selected, rejected, other);
        require(std::is_sorted(selected.begin(), selected.end()));
      });
      break;
    default:
      guarded([&] { check_copies(version); });
      break;
  }
  return 0;
}
