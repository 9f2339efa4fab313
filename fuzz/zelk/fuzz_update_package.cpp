// Update files as the updater meets them: arbitrary bytes checked against an installed
// version text. The file is an exact-size allocation, so any read outside it is caught;
// an accepted package must be one a plain re-check of its header accepts too.
// Input: one byte n, n bytes of installed text (or, when n is 255, a fixed device text),
// then the file. When the file's first byte is odd, its CRC word is set to the payload's
// CRC so that the later checks are reached.
#include <ZelkAppUpdater.hpp>

#include <app_utils/string_utils.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(nullptr);  // the failure lines are not under test
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = data[0];
  std::string installed = "zelk_mc-1.2.3-h725|gcc|t|g|knee|00112233445566778899aabb";
  std::size_t at = 1;
  if (n != 255) {
    const auto take = std::min(n, size - 1);
    installed.assign(reinterpret_cast<const char*>(data) + 1, take);
    at += take;
  }
  const std::size_t file_size = size - at;
  auto file = std::make_unique<std::byte[]>(file_size);
  std::copy(data + at, data + size, reinterpret_cast<std::uint8_t*>(file.get()));
  const std::span<std::byte> bytes(file.get(), file_size);

  auto word = [&](std::size_t offset) { return bootlink::read_le32(bytes, offset); };
  if (file_size >= 32 && (std::to_integer<unsigned>(bytes[0]) & 1u)) {
    const std::uint64_t offset = word(4), length = word(12);
    if (offset + length <= file_size) {
      bootlink::write_le32(bytes, 20, bootlink::crc32(bytes.subspan(offset, length)));
    }
  }

  if (zelk::check_update_package(bytes, installed)) {
    require(file_size >= 32 && word(0) == 0);
    const std::uint64_t offset = word(4), length = word(12);
    require(offset + length <= file_size);
    require(bootlink::crc32(bytes.subspan(offset, length)) == word(20));
    const auto names = bootlink::name_from_code.find(word(28));
    require(names != bootlink::name_from_code.end());
    const auto identity = std::string_view(installed).substr(0, installed.find('|'));
    require(std::any_of(names->second.begin(), names->second.end(), [&](const std::string& name) {
      return app_utils::strutils::contains(identity, name);
    }));
  }
  return 0;
}
