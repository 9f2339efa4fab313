/*
 * Sorts the exception in flight into malformed-packet errors, which are logged and swallowed, and
 * everything else, which travels on to the caller.
 */
#include "zelk_mc/comm/packet_errors.hpp"

#include "mock/log.hpp"
#include "mock/watchdog.hpp"

#include <app_utils/block_indent.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace comm {

void drop_rejected_packet(std::string_view link, std::span<const std::byte> payload) {
  std::string what;
  try {
    // Rethrows the exception the caller is handling to find its type; with none active this would
    // terminate the program.
    throw;
  } catch (const zelk::reboot_exception_t&) {
    throw;
  } catch (const app_utils::Exception& e) {
    std::string_view message = app_utils::stripTrace(e.what());
    // A message of only blanks gives npos, which min turns into its full length, leaving it empty.
    message.remove_prefix(std::min(message.find_first_not_of(" \n"), message.size()));
    what = std::string(message);
  } catch (const std::out_of_range& e) {
    what = e.what();
  }
  if (!mock::log::enabled()) return;
  const int id = payload.empty() ? -1 : std::to_integer<int>(payload[0]);
  app_utils::BlockIndent(app_utils::make_string(mock::log::sim_context_name, link,
                                                "dropped malformed packet", id, "of",
                                                payload.size(), "bytes:", what),
                         false);
}

}  // namespace comm
