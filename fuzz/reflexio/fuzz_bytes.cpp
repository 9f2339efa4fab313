// Byte-form reader: plain form under a mask, and the masked (view) form. A record read
// without error must write back, read back to the same members and print as YAML that reads.
#include "sample_record.hpp"

#include <app_utils/reflexio_impl.hpp>
#include <app_utils/reflexio_view.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sample::record_t;

void check(bool ok) {
  if (!ok) std::abort();
}

// Member byte forms equal, except byte angles, whose code may move by one on a round trip.
void check_same_members(const record_t& a, const record_t& b, const record_t::mask_t& mask) {
  for (std::size_t i = 0; i < record_t::member_count; ++i) {
    const auto* d = record_t::s_member_var_register[i];
    if (mask.test(i) || d->kind() == reflexio::member_kind::byte_angle) continue;
    std::vector<std::byte> x(d->serial_size()), y(d->serial_size());
    d->to_bytes(x.data(), x.size(), &a);
    d->to_bytes(y.data(), y.size(), &b);
    check(x == y);
  }
}

bool enums_valid(const record_t& r) {
  return record_t::__mode_descr.value_as_string(&r) != "<INVALID ENUM VALUE>" &&
         record_t::__wide_descr.value_as_string(&r) != "<INVALID ENUM VALUE>";
}

void after_read(const record_t& r, const record_t::mask_t& mask) {
  std::vector<std::byte> out(record_t::get_serial_size(mask));
  check(reflexio::to_bytes(std::span<std::byte>(out), r, mask) == out.size());
  record_t back;
  check(reflexio::from_bytes(std::span<const std::byte>(out), back, mask) == out.size());
  check_same_members(r, back, mask);

  // Whatever was read prints as text that reads again (an unknown enum value has no name).
  if (!enums_valid(r)) return;
  const std::string text = reflexio::to_yaml_string(r, mask);
  std::istringstream in(text);
  record_t again;
  reflexio::from_yaml(again, in, mask);
  (void)reflexio::to_yaml_string(again);
  (void)r.differences(again, mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool masked_form = data[0] & 1;
  // Exactly the fuzzer's bytes, so that any read past them is caught.
  const std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data) + 1,
                                  reinterpret_cast<const std::byte*>(data) + size);
  try {
    record_t r;
    if (masked_form) {
      reflexio::reflexio_view<record_t> view(r);
      const std::size_t used = reflexio::from_bytes(std::span<const std::byte>(in), view);
      check(used <= in.size());
      after_read(r, view.mask);
    } else {
      record_t::mask_t mask;
      const std::size_t used = app_utils::serial::from_bytes(in.data(), in.size() < 2 ? in.size() : 2, mask);
      const std::span<const std::byte> rest = std::span<const std::byte>(in).subspan(used);
      check(reflexio::from_bytes(rest, r, mask) <= rest.size());
      after_read(r, mask);
    }
  } catch (const reflexio::DeserializationException&) {
  } catch (const app_utils::Exception& e) {
    // Only the mask prefix may be refused as such.
    check(std::string(e.what()).find("mask size doesn't fit in buffer:") != std::string::npos);
  }
  return 0;
}
