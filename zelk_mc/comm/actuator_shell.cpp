// The actuator's ASCII shell: the commands that need only the controller's port.
#include "zelk_mc/comm/actuator_commands.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/chrono_timer.hpp"
#include "zelk_mc/fw_version.hpp"
#include "zelk_mc/hw/board.hpp"
#include "zelk_mc/instance.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <limits>
#include <cstdio>
#include <string>
#include <string_view>

namespace zelk {

namespace {

constexpr std::string_view invalid_args = "Invalid argument(s).\n";

constexpr std::array<std::string_view, 49> help_lines = {
    "Valid commands are:",
    "help", "  Show this help",
    "echo", "  Print choe here to see if the reply works",
    "stop", "  Stop the motor",
    "isr_profile", "  Show timing for the interrupt-based control logic",
    "ram_profile", "  Show memory usage",
    "cpu_profile", "  Show threads usage",
    "fault", "  Prints the current fault code",
    "faults", "  Prints all stored fault codes and conditions when they arrived",
    "e_speed", "  Prints the current electrical speed",
    "tim", "  Prints pwm and sample timers settings",
    "vbus", "  Prints the bus voltage",
    "encoder_detect [current]", "  Run the motor at 1Hz on open loop and compute encoder settings",
    "measure_res [current]", "  Lock the motor with a current and calculate its resistance",
    "measure_ind [duty]",
    "  Send short voltage pulses, measure the current and calculate the motor inductance",
    "measure_res_ind",
    "  Measure the motor resistance and inductance with an incremental adaptive algorithm.",
    "measure_flux_linkage [duty]", "  Run the motor with FOC and measure the flux linkage.",
    "foc_state", "  Print some FOC state variables.",
    "hw_status", "  Print some hardware status information.",
    "openloop [current] [erpm]", "  Create an open loop rotating current vector.",
    "encoder_reinit", "  Reinitialize encoder",
    "encoder_status", "encoder_init_status", "encoder_error_status", "encoder_reset_errors",
    "encoder_accumulated_mode [0|1]", "ignore_enc_fault [0|1]", "encoder_nonius_check [0|1]",
    "encoder_relative_check [0|1]",
};

}  // namespace

std::string format_time_text(std::uint64_t ms) {
  char text[64];
  // Milliseconds counted in 64 bits: the days field grows instead of wrapping after 24.8 days.
  std::snprintf(text, sizeof text, "%" PRIu64 "d%2dh%2dm%2ds%3d", ms / 86400000u,
                static_cast<int>(ms / 3600000u % 24), static_cast<int>(ms % 3600000u / 60000u),
                static_cast<int>(ms % 60000u / 1000u), static_cast<int>(ms % 1000u));
  return text;
}

void CommandsHandler::process_ascii_command(std::string_view command) {
  m_parser.parse(command);
  const int argc = m_parser.count();
  if (argc == 0) {
    print("No command received\n");
    return;
  }
  const std::string_view word = m_parser[0];

  if (word == "help") {
    for (std::string_view line : help_lines) print(line);
  } else if (word == "echo") {
    if (argc > 1)
      print(m_parser[1]);
    else
      print("choe\n");
  } else if (word == "stop") {
    m_mc.release_motor();
    print("Motor stopped\n");
  } else if (word == "ram_profile") {
    printf("core free memory : %u bytes\nheap fragments   : %u\nheap free total  : %u bytes\n", 0u, 0u, 0u);
  } else if (word == "fault") {
    print(FaultType_wrapper_t::to_string(m_mc.get_fault()), "\n");
  } else if (word == "faults") {
    const std::uint64_t c = m_mc.fault_count();
    std::uint64_t shown = std::min<std::uint64_t>(c, 25);
    if (argc > 1) {
      const auto n = parse_unsigned_arg(m_parser[1]);
      if (!n) {
        print(invalid_args);
        return;
      }
      shown = std::min(*n, shown);
    }
    if (c == 0) {
      print("No faults since startup\n");
      return;
    }
    print("Faults since startup:\n");
    const std::uint64_t visited = std::min<std::uint64_t>(c, 25);
    const std::uint64_t first_slot = c <= 24 ? 0 : c % 25;
    for (std::uint64_t k = visited - shown; k < visited; ++k) {
      const fault_context_t& f = m_mc.fault_entry((first_slot + k) % 25);
      const float seconds = static_cast<float>(f.time);
      // Negative, NaN and absurd times read as 0 rather than overflowing the conversion.
      const bool usable = seconds > 0 && seconds < 1e15f;
      print(format_time_text(usable ? static_cast<std::uint64_t>(seconds * 1000.0f) : 0));
      print("Fault            : ", FaultType_wrapper_t::to_string(f.fault));
      printf("Motor Current    : %.1f A", static_cast<double>(static_cast<float>(f.current)));
      printf("Motor Curr filt. : %.1f A", static_cast<double>(static_cast<float>(f.current_filtered)));
      printf("Bus Voltage      : %.2f V", static_cast<double>(static_cast<float>(f.bus_voltage)));
      printf("Dutycycle        : %.3f %%", static_cast<double>(static_cast<float>(f.dutycycle)) * 100.0);
      printf("e_speed          : %.1f erpm", static_cast<double>(static_cast<float>(f.e_speed)));
      printf("Cycles running   : %d", static_cast<int>(f.cycles_running));
      printf("Board temp       : %.2f C", static_cast<double>(static_cast<float>(f.board_temp)));
      if (f.fault == FaultType::PowerStage)
        printf("DRV faults 1: 0x%04X 2: 0x%04X", static_cast<unsigned>(f.drv8353_fault1),
               static_cast<unsigned>(f.drv8353_fault2));
      print("");
    }
  } else if (word == "uptime") {
    print(format_time_text(m_mc.uptime_ms()));
  } else if (word == "multi_turn") {
    if (argc == 1) {
      printf("multi_turn: %d\n", m_mc.get_configuration().use_multi_turn_position ? 1 : 0);
      return;
    }
    const auto v = parse_signed_arg(m_parser[1]);
    if (!v) {
      print(invalid_args);
      return;
    }
    m_staging = m_mc.get_configuration();
    m_staging.use_multi_turn_position = *v != 0;
    m_mc.set_configuration(m_staging);
  } else if (word == "beep" || word == "bip") {
    const auto hz = argc > 1 ? parse_float_arg(m_parser[1]) : std::optional<float>(440.0f);
    const auto ms = argc > 2 ? parse_float_arg(m_parser[2]) : std::optional<float>(300.0f);
    const auto volume = argc > 3 ? parse_float_arg(m_parser[3]) : std::optional<float>(0.1f);
    if (!hz || !ms || !volume || *hz < 0 || *ms < 0) {
      print(invalid_args);
      return;
    }
    if (*volume < 0 || *volume > 1) print("invalid volume arg - must be in [0-1]\n");
    // The board has no buzzer: nothing sounds.
  } else if (word == "chrono") {
    if (argc < 2) {
      print("missing argument (seconds)\n");
      return;
    }
    const auto seconds = parse_float_arg(m_parser[1]);
    // Whole seconds of a 32-bit tick counter at 10 kHz.
    if (!seconds || *seconds < 0 || *seconds > 429496.0f) {
      print(invalid_args);
      return;
    }
    chrono_timer::StopWatch watch;
    chThdSleepSeconds(static_cast<std::uint32_t>(*seconds));
    printf("internal time elapsed: %.3fs\n",
           static_cast<double>(static_cast<float>(watch.time_elapsed())) / 1000000.0);
  } else if (word == "openloop" || word == "openloop_duty") {
    if (argc != 3) {
      print("This command requires two arguments.\n");
      return;
    }
    const auto first = parse_float_arg(m_parser[1]);
    const auto erpm = parse_float_arg(m_parser[2]);
    if (!first || !erpm) {
      print(invalid_args);
      return;
    }
    auto& foc = instance().foc;
    if (word == "openloop")
      foc.set_openloop(ampere_t(*first), rpm_t(*erpm));
    else
      foc.set_openloop_duty(dutycycle_t(*first), rpm_t(*erpm));
  } else if (word == "plot_hfi") {
    auto& foc = instance().foc;
    if (argc > 1) {
      const auto n = parse_signed_arg(m_parser[1]);
      if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
        print(invalid_args);
        return;
      }
      foc.hfi_plot_mode = static_cast<std::int32_t>(*n);
    } else {
      foc.hfi_plot_mode = foc.hfi_plot_mode == 0 ? -1 : 0;
    }
    printf("plot hfi %d", static_cast<int>(foc.hfi_plot_mode));
  } else if (word == "e_speed") {
    constexpr double rads_to_rpm = 60.0 / (2.0 * 3.14159265358979323846);
    printf("Electrical speed: %.2f rpm\n", static_cast<double>(instance().foc.e_speed) * rads_to_rpm);
  } else if (word == "can_init") {
    if (argc < 2) {
      print("missing controller_id arg");
      return;
    }
    // Only ids a host or gateway can address: any other would lose the node.
    const auto id = parse_signed_arg(m_parser[1]);
    if (!id || !is_valid_node_id(static_cast<unsigned>(std::clamp<std::int64_t>(*id, 0, 255)))) {
      print(invalid_args);
      return;
    }
    print(m_mc.can_init(static_cast<std::uint8_t>(*id)) ? "CAN periph initialized"
                                                        : "/!\\ CAN periph NOT initialized!");
  } else if (word == "hw_status") {
    const std::string_view version = version::firmware_version_text();
    const std::string ident(version.substr(0, version.find('|')));
    printf("Hardware: %s", ident.c_str());
    printf("Compiler: %s", "GCC10.2.1");
    const std::uint8_t* u = hw::getSTM32_UUID();
    printf("UUID: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", u[0], u[1], u[2],
           u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11]);
    print(" ");
  } else {
    print(word, ": invalid command.\nType help for a command list\n");
  }
}

}  // namespace zelk
