// Arbitrary payloads, and shell texts in [21, ...], into a running actuator: each payload is
// handed once to the command handler in a buffer of its exact size (so any read beyond it
// fails under ASan) and once framed through the USB link, "usb::read" and "usb::process".
// The firmware must keep running: a payload the handler refuses is dropped by the adapter,
// and the run ends only when the input is used up. Resets into the boot loader are left out
// (they end a firmware run by design), and so are the long sleeps of `chrono` and the
// reading counts of `calibrate_icmu_encoder`.
#include "../../tests/zelk_mc/comm/actuator_double.hpp"
#include "../../tests/zelk_mc/comm/comm_doubles.hpp"
#include "mock/ChibiOS/ch.hpp"
#include "mock/zelk/mock_connection.hpp"
#include "mock/thread_sim.hpp"
#include "zelk_mc/comm/actuator_commands.hpp"
#include "zelk_mc/comm/packet_errors.hpp"
#include "zelk_mc/comm/serial_adapters.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/storage/conf_store.hpp"
#include "zelk_mc/storage/flash.hpp"

#include <app_utils/exception.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct StepToDeadline : fibers::ReplayController {
  fibers::TimePoint now{};
  int steps = 0;
  fibers::TimePoint time_now() const override { return now; }
  bool replay_step(fibers::TimePoint deadline) override {
    if (++steps > 2000000) return false;
    if (deadline > now) now = deadline;
    return true;
  }
};

std::vector<comm_test::bytes> payloads_of(const std::uint8_t* data, std::size_t size) {
  std::vector<comm_test::bytes> out;
  std::size_t i = 0;
  while (i < size && out.size() < 16) {
    const std::uint8_t head = data[i++];
    const std::size_t n = std::min<std::size_t>(head & 0x7F, size - i);
    comm_test::bytes p;
    if (head & 0x80) p.push_back(std::byte{21});  // a shell text
    for (std::size_t k = 0; k < n; ++k) p.push_back(std::byte{data[i + k]});
    i += n;
    if (p.empty()) continue;
    if (p[0] == std::byte{1}) p[0] = std::byte{238};  // no reset into the boot loader
    // chrono sleeps as long as it is asked, and calibrate_icmu_encoder sends as many readings
    // (days of simulated time, step by step): their argument checks are tested apart.
    if (p[0] == std::byte{21}) {
      const std::string_view text(reinterpret_cast<const char*>(p.data()), p.size());
      for (std::string_view word : {std::string_view("chrono"), std::string_view("calibrate_icmu_encoder")})
        for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1))
          p[at] = std::byte{'C'};
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto payloads = payloads_of(data, size);
  comm_test::HostEnd host;
  zelk::mock::MockConnection conn{host};
  actuator_test::FakeController mc;
  mc.record_calls = false;
  zelk::CommandsHandler handler(mc);
  USBAdapter usb(handler);
  zelk::mock::flash_sectors_t flash;
  bool finished = false;
  std::exception_ptr error;
  std::thread([&] {
    StepToDeadline replay;
    mock::threads::ThreadSimulationContext ctx(&replay);
    ctx.bind();
    zelk::firmware_instance_t instance;
    zelk::instance_binder_t bind(instance);
    zelk::mock::bind_flash_sectors(&flash);
    ctx.run(
        [&] {
          conf_store::init();
          zelk::mock::usb_connection() = &conn;
          usb.init();
          for (const auto& p : payloads) {
            auto exact = std::make_unique<std::byte[]>(p.size());
            std::copy(p.begin(), p.end(), exact.get());
            try {
              handler.process_packet({exact.get(), p.size()}, &usb);
            } catch (const app_utils::Exception&) {
            } catch (const std::out_of_range&) {
            }
            conn.add_data(host.frame(p));
            chThdSleepMilliseconds(2);
          }
          usb.stop();
          zelk::mock::usb_connection() = nullptr;
          conn.add_data(std::span<const std::byte>{});
          finished = true;
        },
        [] {});
    error = ctx.get_sim_error();
  }).join();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "firmware run ended with: %s\n", e.what());
    }
    std::abort();
  }
  if (!finished) {
    std::fprintf(stderr, "firmware run ended before the input was used up\n");
    std::abort();
  }
  return 0;
}
