// YAML reader over arbitrary text, whole records and single members. Refusals are the
// reader's own errors and the number conversions' standard ones; anything else is a fault.
#include "sample_record.hpp"

#include <app_utils/reflexio_impl.hpp>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using sample::outer_t;
using sample::record_t;

template <class F>
bool refused(F&& f) {
  try {
    f();
    return false;
  } catch (const app_utils::Exception&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two mask bytes, one byte choosing the member for the single-value readers, then the text.
  if (size < 3) return 0;
  record_t::mask_t mask;
  app_utils::serial::from_bytes(reinterpret_cast<const std::byte*>(data), 2, mask);
  const auto* member = record_t::s_member_var_register[data[2] % record_t::member_count];
  const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);

  record_t r;
  if (!refused([&] {
        std::istringstream in(text);
        reflexio::from_yaml(r, in, mask, 0);
      })) {
    // A record read from text writes text that reads back without error.
    const std::string out = reflexio::to_yaml_string(r);
    record_t again;
    std::istringstream in(out);
    if (refused([&] { reflexio::from_yaml(again, in); })) std::abort();
  }

  outer_t o;
  refused([&] {
    std::istringstream in(text);
    reflexio::from_yaml(o, in);
  });

  // One member from the same text as a single value.
  record_t s;
  refused([&] { member->set_value_from_string(&s, text); });
  std::istringstream in(text);
  refused([&] { member->set_value_from_yaml(&s, in); });
  if (yaml_utils::_indent_depth != -1) std::abort();
  return 0;
}
