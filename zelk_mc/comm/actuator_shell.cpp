// The actuator's ASCII shell: one command per call, its words, arguments and texts.
// Arguments are read as values of their type: a negative count, a non-finite number or one
// its type cannot hold is refused with "Invalid argument(s).\n" rather than wrapped, so no
// command can hold the link's processing thread for ever on a mistyped value.
#include "zelk_mc/comm/actuator_commands.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/chrono_timer.hpp"
#include "zelk_mc/comm/thread_table.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/fw_version.hpp"
#include "zelk_mc/hw/board.hpp"
#include "zelk_mc/instance.hpp"
#include "zelk_mc/mc_calib.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

namespace zelk {

namespace {

// Shared refusal text for arguments that fail to parse or fall outside their range. Some branches
// use their own wording, such as measure_res for a bad current.
constexpr std::string_view invalid_args = "Invalid argument(s).\n";
// can_init and can_autoretransmission_mode pick between this pair from the adapter's state after
// the initialisation, not from the request.
constexpr std::string_view can_up = "CAN periph initialized";
constexpr std::string_view can_down = "/!\\ CAN periph NOT initialized!";

// Every entry goes out as its own print. The list is text only and plays no part in dispatch, so a
// new command needs both a branch and its lines here. The length must follow the entries: too many
// do not compile, too few leave empty lines at the end.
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

// One line of encoder_init_status. entry indexes the adapter's configuration_results, and format
// must hold exactly one %s, which receives "OK" or "NOK".
struct init_status_line_t {
  std::size_t entry;
  const char* format;
};
// The entries are not contiguous: after 5 the table jumps to 30, so configuration_results must
// reach at least index 32.
constexpr std::array<init_status_line_t, 9> icmu_init_lines = {{
    {0, "Encoder revision: ......................... %s"},
    {1, "Bias current step: ........................ %s"},
    {2, "Rotative target type configured: .......... %s"},
    {3, "Target poles number set: .................. %s"},
    {4, "Encder output as absolute position mode: .. %s"},
    {5, "Automatic allowed: ........................ %s"},
    {30, "Errors accumulated status set: ............ %s"},
    {31, "CRC calculated with calibration parameters: %s"},
    {32, "Absolute interface reset: ................. %s"},
}};

// A single-bit mask of the encoder error word, with the text printed when that bit is set.
struct error_line_t {
  std::uint16_t bit;
  std::string_view text;
};
// Lines print in table order, low byte first and then 0x1000 down to 0x0100. A word of 0x0208
// gives the NON_CTR line and then the AM_MAX line. Set bits without an entry print nothing.
constexpr std::array<error_line_t, 13> icmu_error_lines = {{
    {0x0080, "CRC_ERROR: Invalid check sum internal RAM"},
    {0x0040, "EPR_ERROR: No EEPROM detected"},
    {0x0020, "MT_ERROR: Multiturn communication error"},
    {0x0010, "MT_CTR: Multiturn consistency error"},
    {0x0008, "NON_CTR: Period consistency error"},
    {0x0004, "FRQ_ABZ: Excessive signal frequency for ABZ-converter"},
    {0x0002, "FRQ_CNV: Excessive signal frequency for internal 12 bit converter"},
    {0x0001, "CMD_EXE: Command execution in progress"},
    {0x1000, "STUP: Error occur during iC-MU start up"},
    {0x0800, "AN_MAX: Nonius signal error (clipping)"},
    {0x0400, "AN_MIN: Nonius signal error (poor level)"},
    {0x0200, "AM_MAX: Master signal error (clipping)"},
    {0x0100, "AM_MIN: Master signal error (poor level)"},
}};

// Widens a float for a %f conversion without changing its value, which keeps the printf calls
// short.
double d(float v) { return static_cast<double>(v); }

// The command's arguments with their conversions and defaults.
class args_t {
 public:
  // Keeps a reference, not a copy: the parser must outlive this object and must not parse another
  // command while it is in use.
  explicit args_t(const commands::AsciiCommandParser& p) : m_p(p) {}
  // The command word is not counted, but indices still match the parser's tokens. For "beep 440
  // 300" the count is 2, argument 1 is "440" and argument 2 is "300".
  int count() const { return m_p.count() - 1; }
  bool has(int i) const { return i <= count(); }
  std::string_view operator[](int i) const { return m_p[i]; }

  // Each is empty when the token is given but not a value of the type.
  std::optional<float> real(int i, float fallback) const {
    // The fallback replaces a missing argument only. A token that is present but unreadable yields
    // an empty optional, so a typing error is refused instead of running with the default.
    return has(i) ? parse_float_arg(m_p[i]) : std::optional<float>(fallback);
  }
  std::optional<std::uint64_t> count_arg(int i, std::uint64_t fallback) const {
    return has(i) ? parse_unsigned_arg(m_p[i]) : std::optional<std::uint64_t>(fallback);
  }
  // Reads in 64 bits and then checks the 32-bit range, so 3000000000 is refused instead of turning
  // into a negative number.
  std::optional<std::int32_t> int_arg(int i, std::int32_t fallback) const {
    if (!has(i)) return fallback;
    const auto v = parse_signed_arg(m_p[i]);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(*v);
  }
  // Takes no fallback, so the caller must check has(i) before asking.
  std::optional<std::uint8_t> byte_arg(int i) const {
    const auto v = parse_unsigned_arg(m_p[i]);
    // Without this test 256 would be cut to 0, and a switch meant as "on" would read as "off".
    if (!v || *v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
  }

 private:
  const commands::AsciiCommandParser& m_p;
};

// adc_offsets calls this before and after a recalibration so that the two sets can be compared on
// the terminal.
void print_adc_offsets(CommandsHandler& h, const ADCAdapter& adc) {
  h.printf("current offsets: %d %d %d\n", adc.offsets[0], adc.offsets[1], adc.offsets[2]);
  h.printf("voltage offsets: %d %d %d\n", adc.phase_voltage_offsets[0], adc.phase_voltage_offsets[1],
           adc.phase_voltage_offsets[2]);
}

// The encoder adapter's error-policy words; false when `word` is none of them.
bool encoder_command(CommandsHandler& h, std::string_view word, const args_t& a) {
  // Works on the firmware instance directly, not through the actuator port, so a controller double
  // behind the port does not see these commands.
  firmware_instance_t& inst = instance();
  EncoderAdapter& enc = inst.encoder_adapter;
  if (word == "encoder_reinit") {
    // The encoder is brought up again from the active configuration, so sensor or iC-MU settings
    // changed since the last initialisation take effect here. deinit must come first to release
    // the old state.
    const zelk_mc_conf_t& c = inst.mc.configuration;
    enc.deinit();
    enc.init(c.position_sensor, c.icmu_config);
  } else if (word == "encoder_status") {
    h.printf("latest acquisition took: %.2f us", d(enc.read_duration));
    // The counter is limited to 2147483647 before the cast, otherwise a larger value could print
    // as negative.
    h.printf("SPI error counter: %d", static_cast<int>(std::min<std::uint64_t>(enc.read_failures, INT32_MAX)));
    h.printf("Effective offset: %.2f deg", d(inst.foc.encoder_offset));
  } else if (word == "encoder_init_status") {
    h.print("IcHaus initialization status:");
    for (const auto& line : icmu_init_lines)
      h.printf(line.format, enc.configuration_results[line.entry] == 0 ? "OK" : "NOK");
  } else if (word == "encoder_error_status") {
    h.print("iC-MU status:");
    // With a zero word the loop below matches no bit, so this line is the whole answer.
    if (enc.icmu_error_word == 0) h.print("No icmu error");
    for (const auto& line : icmu_error_lines)
      if (enc.icmu_error_word & line.bit) h.print(line.text);
  } else if (word == "encoder_reset_errors") {
    enc.reset_errors();
    h.print("Encoder_errors reset");
  } else if (word == "encoder_accumulated_mode" || word == "ignore_enc_fault" ||
             word == "encoder_nonius_check" || word == "encoder_relative_check") {
    // Without an argument the four policy words are queries: they print the current setting and
    // change nothing.
    if (!a.has(1)) {
      if (word == "encoder_accumulated_mode")
        h.printf("Accumulated mode is %s", enc.accumulate_errors ? "set" : "cleared");
      else if (word == "ignore_enc_fault")
        h.printf("ENCODER mc_fault is %sraised upon encoder error.", enc.ignore_faults ? "NOT " : "");
      else if (word == "encoder_nonius_check")
        h.print(enc.fault_on_non_ctr_only ? "NON_CTR error only raises an mc_fault" : "All iC-MU error raise an mc_fault");
      else
        h.print(enc.fault_on_signal_level_only ? "A[N|M]_[MIN|MAX] only raises an mc_fault"
                                               : "All iC-MU error raise an mc_fault");
      // True means the word was recognised, even when its argument was refused. False would pass
      // it on and end in the "invalid command" text.
      return true;
    }
    const auto v = a.byte_arg(1);
    if (!v) {
      h.print(invalid_args);
      return true;
    }
    // Zero is off and 1 to 255 are on.
    const bool on = *v != 0;
    if (word == "encoder_accumulated_mode") {
      enc.accumulate_errors = on;
    } else if (word == "ignore_enc_fault") {
      // Changes the mute flag alone. The two filter flags keep their values and are in place again
      // when faults are no longer ignored.
      enc.ignore_faults = on;
    } else if (!on) {
      // Switching either check off does more than drop that check: it mutes encoder faults
      // altogether and clears both filters. "encoder_nonius_check 0" and "encoder_relative_check
      // 0" therefore end in the same state.
      enc.ignore_faults = true;
      enc.fault_on_non_ctr_only = false;
      enc.fault_on_signal_level_only = false;
      h.print("mc_fault no longer raised upon icmu errors");
    } else {
      // Switching a check on also lifts the mute. The next two assignments set one filter and
      // clear the other, so the checks exclude each other and the last one asked for wins.
      enc.ignore_faults = false;
      enc.fault_on_non_ctr_only = word == "encoder_nonius_check";
      enc.fault_on_signal_level_only = word == "encoder_relative_check";
    }
  } else {
    // Lets the dispatcher offer the word to the next group of commands.
    return false;
  }
  return true;
}

// Readings and links of the board; false when `word` is none of them.
bool board_command(CommandsHandler& h, std::string_view word) {
  // Like the encoder words, these read the firmware instance itself instead of going through the
  // actuator port.
  firmware_instance_t& inst = instance();
  zelk_mc_t& mc = inst.mc;
  const ADCAdapter& adc = inst.adc_adapter;
  CANAdapter& can = inst.can_adapter;
  if (word == "isr_profile") {
    const foc_controller_t& foc = inst.foc;
    h.printf("ADC sampling duration     : %.3f us\nPWM update duration       : %.3f us\n"
             "Control ISR total duration: %.3f us\n",
             d(foc.get_last_adc_meas_duration()), d(foc.get_last_tim_update_duration()),
             d(foc.get_last_adc_isr_duration()));
  } else if (word == "cpu_profile") {
    commands::print_thread_table(h);
  } else if (word == "comm") {
    mc.print_comm_state();
  } else if (word == "adc") {
    const float vrefint = adc.read_calibrated_vrefint();
    h.printf("Input voltage: %.4f", d(adc.get_input_voltage()));
    h.printf("vrefint      : %.4f", d(vrefint));
    // Solves count / 4095 = vrefint / vrefext for the external reference, 4095 being the 12-bit
    // full scale. With vrefint at 1.21 V and a count of 1501 the result is 4095 * 1.21 / 1501 =
    // 3.3011 V.
    h.printf("vrefext      : %.4f\n", d(4095.0f * vrefint / static_cast<float>(adc.read_calibrated_VREFINT())));
  } else if (word == "temp") {
    h.printf("MCU temperature  : %.2f C", d(mc.temp_mcu_filtered()));
    h.printf("Motor temperature: %.2f C", d(mc.temp_motor_filtered()));
    h.printf("Board temperature: %.2f C", d(mc.temp_fet_filtered()));
  } else if (word == "tim") {
    hw::timer::print_state(h);
  } else if (word == "vbus") {
    h.printf("Input voltage: %.2fV\n", d(adc.get_input_voltage()));
  } else if (word == "limits") {
    const current_limits_t& l = mc.current_limits();
    h.printf("motor temperature: %.2f C\nboard temperature: %.2f C\nmin/max phase current: %.2f/%.2f A\n"
             "min/max bus current: %.2f/%.2f A\n",
             d(mc.configuration.motor_temp_limit_hard.value()), d(mc.configuration.board_temp_limit_hard.value()),
             d(l.phase_min), d(l.phase_max), d(l.supply_min), d(l.supply_max));
  } else if (word == "control_state") {
    mc.print_control_state();
    h.print(" ");
  } else if (word == "can_basic_frame") {
    // A frame is sent only through a configured adapter; otherwise the answer is the "NOT
    // initialized" text.
    if (can.is_configured())
      comm::can::transmit_basic_frame();
    else
      h.print(can_down);
  } else if (word == "can_autoretransmission_mode") {
    // Toggling the retransmission keeps the node where the host and the gateway address it.
    const std::uint8_t node = is_valid_node_id(can.get_node_id()) ? can.get_node_id() : mc.configuration.can_bus_id;
    // The mode is changed by initialising the adapter again with the flag inverted. An adapter
    // whose id is unusable, such as 0 or 255, takes the configured can_bus_id instead.
    can.init(node, !can.autoretry_on_error());
    h.print(can.is_configured() ? can_up : can_down);
    // Read back from the adapter after init, so it shows the mode now held rather than the one
    // requested.
    h.printf("autoretransmission mode is : %d", can.autoretry_on_error() ? 1 : 0);
  } else if (word == "deactivate_motor_model") {
    mc.motor_model_disconnect();
    h.print("virtual motor disconnected\n");
  } else {
    return false;
  }
  return true;
}

// The controller's identification routines and the open-loop angle; false when `word` is none
// of them. Each checks all its arguments before it moves anything.
bool routine_command(CommandsHandler& h, std::string_view word, const args_t& a) {
  firmware_instance_t& inst = instance();
  zelk_mc_t& mc = inst.mc;
  foc_controller_t& foc = inst.foc;
  // Upper limit for the test currents below, taken from the active configuration, so lowering
  // phase_current_max also narrows what these commands accept.
  const float max_current = mc.configuration.phase_current_max.value();
  // The routines work on the controller's configuration: one that no start-up initialised
  // runs none of them.
  const bool ready = mc.is_controller_ready();
  // Start value of the measurement results. A result that a routine leaves unset prints as nan and
  // cannot be mistaken for a measured value.
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();

  // The prefix takes in encoder_detect, encoder_detect_ratio and encoder_detect_offset, which
  // share the argument checks. The bare word runs the ratio step and then the offset step.
  if (word.starts_with("encoder_detect")) {
    float ratio = nan;
    degree_t offset(nan), offset_rev(nan);
    if (!inst.encoder_adapter.is_configured()) h.print("Encoder not enabled.\n");
    if (!a.has(1)) {
      h.print("This command requires one argument.\n");
      return true;
    }
    const auto current = a.real(1, 0.0f);
    // Zero and negative currents are refused, and so is anything above the phase limit. The value
    // is not clamped: an operator who asks for too much gets no movement at all.
    if (!current || !(*current > 0.0f) || *current > max_current) {
      h.print(invalid_args);
      return true;
    }
    const bool both = word == "encoder_detect";
    // Optional second and third arguments, used by the offset search alone but checked for all
    // three words before the motor moves.
    const auto settle = a.count_arg(2, 400);
    const auto count = a.count_arg(3, 0);
    if (!settle || !count) {
      h.print(invalid_args);
      return true;
    }
    // Placed after the argument checks, so a mistyped command is still reported on a controller
    // that is not ready. A valid one then ends silently as handled.
    if (!ready) return true;
    bool ok = false;
    // Fills ratio, which the offset search below takes as input; the order of the two steps
    // matters when both run.
    if (both || word == "encoder_detect_ratio") ok = foc.encoder_detect_ratio(ampere_t(*current), true, ratio);
    if (both || word == "encoder_detect_offset") {
      const bool found = foc.encoder_detect_offset(ampere_t(*current), true, offset, ratio, *settle, *count);
      ok = ok && found;
    }
    if (ok) {
      degree_t sum = offset;
      utils::normalize_sum(sum, offset_rev, offset);
      h.printf("Ratio     : %.2f", d(ratio));
      h.printf("Offset    : %.2f", d(offset.value()));
      h.printf("Offset rev: %.2f", d(offset_rev.value()));
      h.printf("Offset mid: %.2f\n", d(sum.value() / 2.0f));
    }
  } else if (word == "measure_res") {
    if (!a.has(1)) {
      h.print("This command requires one argument.\n");
      return true;
    }
    const auto current = a.real(1, 0.0f);
    if (!current || !(*current > 0.0f) || *current > max_current) {
      h.print("Invalid current argument\n");
      return true;
    }
    // The sample count defaults to 2000 and is parsed before the controller is touched.
    const auto n = a.count_arg(2, 2000);
    if (!n) {
      h.print(invalid_args);
      return true;
    }
    if (ready) foc.measure_resistance(ampere_t(*current), *n);
  } else if (word == "measure_ind") {
    if (!a.has(1)) {
      h.print("This command requires one argument.\n");
      return true;
    }
    const auto duty = a.real(1, 0.0f);
    const auto n = a.count_arg(2, 40);
    // Both ends are open: 0 and 0.9 are refused. The comparisons are written in the negated form,
    // so a NaN would fail them too.
    if (!duty || !(*duty > 0.0f) || !(*duty < 0.9f) || !n) {
      h.print(invalid_args);
      return true;
    }
    if (!ready) return true;
    ampere_t current(nan);
    qty::microhenries diff(nan);
    // The return value is the inductance. The current reached and the Lq-Ld difference come back
    // through the two pointers, so all three values belong to the same measurement.
    const qty::microhenries l = foc.measure_inductance(dutycycle_t(*duty), *n, &current, &diff);
    h.printf("Inductance: %.2f uH, lq_ld_diff: %.2f uH (%.2f A)\n", d(l.value()), d(diff.value()),
             d(current.value()));
  } else if (word == "measure_res_ind") {
    if (!ready) return true;
    qty::ohms r(nan);
    qty::microhenries l(nan), diff(nan);
    // Resistance and inductance are filled by reference and the difference through the pointer.
    // The count of 2000 is fixed, as this command reads no arguments.
    foc.measure_res_ind(r, l, &diff, 2000);
    h.printf("Resistance: %.6f ohm", d(r.value()));
    h.printf("Inductance: %.2f uH (Lq-Ld: %.2f uH)\n", d(l.value()), d(diff.value()));
  } else if (word == "track_hfi") {
    const auto n = a.count_arg(1, 0);
    const auto flag = a.int_arg(2, 0);
    if (!n || !flag) {
      h.print(invalid_args);
      return true;
    }
    // A controller already in this mode is left alone, so repeating the command does not restart
    // the tracking.
    if (!ready || foc.get_control_mode() == ControlMode::TrackHFI) return true;
    foc.set_track_hfi(*n, *flag != 0);
  } else if (word == "rotor_lock_openloop") {
    if (a.count() != 3) {
      h.print("This command requires two arguments.\n");
      return true;
    }
    const auto current = a.real(1, 0.0f);
    const auto angle = a.real(2, 0.0f);
    const auto hfi = a.int_arg(3, 0);
    if (!current || !angle || !hfi) {
      h.print(invalid_args);
      return true;
    }
    if (!ready) return true;
    // Tracking is started before the open-loop phase is set, so the phase command is the last one
    // the controller receives.
    if (*hfi != 0) foc.set_track_hfi(0, false);
    // A current above the limit is lowered instead of refused, unlike in the measuring commands:
    // with a limit of 40 A, a request for 60 A is applied as 40 A.
    foc.set_openloop_phase(ampere_t(std::min(*current, max_current)), utils::normalized_angle(degree_t(*angle)));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Takes the days by division and each smaller field from the remainder of the next larger unit.
// 90061001 ms is one day plus 3661001 ms and gives "1d 1h 1m 1s  1"; the padding keeps the columns
// aligned.
std::string format_time_text(std::uint64_t ms) {
  // Large enough for any input: the highest 64-bit count gives a 12-digit day number and a text of
  // 25 characters. Returning it copies the characters into a std::string, so the local buffer does
  // not escape.
  char text[64];
  // Milliseconds counted in 64 bits: the days field grows instead of wrapping after 24.8 days.
  std::snprintf(text, sizeof text, "%" PRIu64 "d%2dh%2dm%2ds%3d", ms / 86400000u,
                static_cast<int>(ms / 3600000u % 24), static_cast<int>(ms % 3600000u / 60000u),
                static_cast<int>(ms % 60000u / 1000u), static_cast<int>(ms % 1000u));
  return text;
}

// Splits the line into tokens and compares the first with the words handled here, then offers it
// to routine_command, encoder_command and board_command in that order until one returns true. Some
// branches act through the port m_mc, others on the firmware instance directly. Long commands
// sleep or measure in the calling thread, which is held until they finish.
void CommandsHandler::process_ascii_command(std::string_view command) {
  // Replaces the tokens of the previous command. word and a both read from this parser, so nothing
  // below may parse again.
  m_parser.parse(command);
  const int argc = m_parser.count();
  if (argc == 0) {
    print("No command received\n");
    return;
  }
  const std::string_view word = m_parser[0];
  const args_t a(m_parser);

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
    // An argument can only lower this number: "faults 100" still lists at most the 25 entries that
    // the ring holds.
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
    // Once the ring is full, the oldest entry sits in the slot to be written next. After 30 faults
    // that is slot 5, and the newest is in slot 4.
    const std::uint64_t first_slot = c <= 24 ? 0 : c % 25;
    // Skips the older entries and prints the rest from oldest to newest. After 30 faults, "faults
    // 3" runs k from 22 to 24 and reads slots 2, 3 and 4. shown never exceeds visited, so the
    // subtraction cannot wrap; "faults 0" prints the heading alone.
    for (std::uint64_t k = visited - shown; k < visited; ++k) {
      const fault_context_t& f = m_mc.fault_entry((first_slot + k) % 25);
      const float seconds = static_cast<float>(f.time);
      // Negative, NaN and absurd times read as 0 rather than overflowing the conversion.
      const bool usable = seconds > 0 && seconds < 1e15f;
      // The upper bound of 1e15 s becomes 1e18 ms, which still fits in 64 bits. A float holds
      // about seven digits, so beyond 16384 s the milliseconds advance in steps of roughly 2.
      print(format_time_text(usable ? static_cast<std::uint64_t>(seconds * 1000.0f) : 0));
      print("Fault            : ", FaultType_wrapper_t::to_string(f.fault));
      printf("Motor Current    : %.1f A", static_cast<double>(static_cast<float>(f.current)));
      printf("Motor Curr filt. : %.1f A", static_cast<double>(static_cast<float>(f.current_filtered)));
      printf("Bus Voltage      : %.2f V", static_cast<double>(static_cast<float>(f.bus_voltage)));
      // The stored value is a fraction, so 0.25 prints as 25.000 %.
      printf("Dutycycle        : %.3f %%", static_cast<double>(static_cast<float>(f.dutycycle)) * 100.0);
      printf("e_speed          : %.1f erpm", static_cast<double>(static_cast<float>(f.e_speed)));
      printf("Cycles running   : %d", static_cast<int>(f.cycles_running));
      printf("Board temp       : %.2f C", static_cast<double>(static_cast<float>(f.board_temp)));
      // The two driver registers are shown for power stage faults alone; other entries leave them
      // out.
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
    // Copies the whole active configuration first, so that this one field is the sole difference
    // when it is applied. Whatever the staging record held before is lost.
    m_staging = m_mc.get_configuration();
    m_staging.use_multi_turn_position = *v != 0;
    // Applies the change without calling store_configuration, so saving it is a separate step.
    m_mc.set_configuration(m_staging);
  } else if (word == "beep" || word == "bip") {
    const auto hz = a.real(1, 440.0f);
    const auto ms = a.real(2, 300.0f);
    const auto volume = a.real(3, 0.1f);
    if (!hz || !ms || !volume || *hz < 0 || *ms < 0) {
      print(invalid_args);
      return;
    }
    if (*volume < 0 || *volume > 1) print("invalid volume arg - must be in [0-1]\n");
    // The board has no buzzer: the controller's bip sounds nothing.
    instance().mc.say_bip(hertz_t(*hz), qty::milliseconds(*ms), dutycycle_t(*volume));
  } else if (word == "chrono") {
    if (argc < 2) {
      print("missing argument (seconds)\n");
      return;
    }
    // The limit below keeps the tick count in range: 429496 s at 10 kHz is 4294960000 ticks, just
    // under 2^32.
    const auto seconds = parse_float_arg(m_parser[1]);
    // Whole seconds of a 32-bit tick counter at 10 kHz.
    if (!seconds || *seconds < 0 || *seconds > 429496.0f) {
      print(invalid_args);
      return;
    }
    // Must be created before the sleep, as the elapsed time printed afterwards is meant to span
    // it.
    chrono_timer::StopWatch watch;
    // The fraction is dropped: 2.9 sleeps for 2 seconds.
    chThdSleepSeconds(static_cast<std::uint32_t>(*seconds));
    // The elapsed time is in microseconds, hence the division by one million.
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
    firmware_instance_t& inst = instance();
    // A controller that no start-up initialised takes no set-point.
    if (!inst.mc.is_controller_ready()) return;
    // The first argument is a current in amperes for openloop and a duty cycle for openloop_duty;
    // the second is the electrical speed for both.
    auto& foc = inst.foc;
    if (word == "openloop")
      foc.set_openloop(ampere_t(*first), rpm_t(*erpm));
    else
      foc.set_openloop_duty(dutycycle_t(*first), rpm_t(*erpm));
  } else if (word == "plot_hfi") {
    auto& foc = instance().foc;
    if (argc > 1) {
      const auto n = a.int_arg(1, 0);
      if (!n) {
        print(invalid_args);
        return;
      }
      foc.hfi_plot_mode = *n;
    } else {
      // Without an argument the command toggles: any non-zero mode goes to 0, and 0 goes to -1.
      // The line printed below shows the resulting mode.
      foc.hfi_plot_mode = foc.hfi_plot_mode == 0 ? -1 : 0;
    }
    printf("plot hfi %d", static_cast<int>(foc.hfi_plot_mode));
  } else if (word == "e_speed") {
    printf("Electrical speed: %.2f rpm\n", d(instance().foc.get_e_speed().value()));
  } else if (word == "can_init") {
    if (argc < 2) {
      print("missing controller_id arg");
      return;
    }
    // Only ids a host or gateway can address: any other would lose the node.
    const auto id = parse_signed_arg(m_parser[1]);
    // The clamp comes before the narrowing cast. -5 becomes 0 and 300 becomes 255, both invalid,
    // whereas a bare cast with 32-bit unsigned would turn 4294967297 into the valid id 1.
    if (!id || !is_valid_node_id(static_cast<unsigned>(std::clamp<std::int64_t>(*id, 0, 255)))) {
      print(invalid_args);
      return;
    }
    print(m_mc.can_init(static_cast<std::uint8_t>(*id)) ? can_up : can_down);
  } else if (word == "hw_status") {
    const std::string_view version = version::firmware_version_text();
    // Keeps the version text up to the first '|', or all of it when there is none. The copy into a
    // std::string supplies the terminating zero that %s needs and a string_view does not promise.
    const std::string ident(version.substr(0, version.find('|')));
    printf("Hardware: %s", ident.c_str());
    printf("Compiler: %s", "GCC10.2.1");
    // The identifier is 12 bytes, so the pointer must give access to u[0] through u[11].
    const std::uint8_t* u = hw::getSTM32_UUID();
    printf("UUID: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", u[0], u[1], u[2],
           u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11]);
    print(" ");
  } else if (word == "adc_offsets") {
    // The default of 0 means show only: the offsets are printed and no recalibration is run.
    const auto n = a.count_arg(1, 0);
    if (!n) {
      print(invalid_args);
      return;
    }
    ADCAdapter& adc = instance().adc_adapter;
    print_adc_offsets(*this, adc);
    if (*n != 0) {
      adc.calibrate_phase_adc_offsets(static_cast<std::size_t>(*n));
      printf("offset recalibration (%" PRIu64 " samples):", *n);
      print_adc_offsets(*this, adc);
    }
  } else if (word == "activate_motor_model") {
    const auto load = a.real(1, 0.0f);
    const auto inertia = a.real(2, 1.0f);
    const auto supply = a.real(3, 0.0f);
    // A motor without inertia or a negative supply has no motion the model could compute.
    if (!load || !inertia || !supply || *inertia <= 0.0f || *supply < 0.0f) {
      print(invalid_args);
      return;
    }
    // A warning only: the extra argument is ignored and the command carries on with the first
    // three.
    if (a.has(4)) print("expects at most 3 arguments");
    firmware_instance_t& inst = instance();
    // Nothing changes on a controller that no start-up initialised: it has no loop to drive
    // the virtual motor with.
    if (!inst.mc.is_controller_ready()) {
      print("cannot connect virtual motor - controller not initialized");
      return;
    }
    env_state_t& env = inst.virtual_motor.env;
    // Arguments left out keep the value the model already has. The defaults read above serve just
    // to pass the check and are not written.
    if (a.has(1)) env.external_load = qty::newton_meters(*load);
    // Converts kg·m² to g·cm²: 1000 g times 10000 cm² is the factor of 1e7, so 0.0001 is stored as
    // 1000.
    if (a.has(2)) env.inertia = qty::grams_cm2(*inertia * 10000000.0f);
    if (a.has(3)) env.v_supply = qty::volts(*supply);
    // Puts the virtual rotor at the controller's present angle, converted from degrees to radians,
    // before it is connected. Otherwise the controller would see the angle jump at the
    // switch-over.
    inst.virtual_motor.set_phase(qty::radians(inst.mc.get_phase().value() * 0.017453292f));
    print(inst.mc.motor_model_connect() ? "virtual motor connected"
                                        : "cannot connect virtual motor - controller not initialized");
  } else if (word == "calibrate_icmu_encoder") {
    const auto x = a.real(1, 3.0f);
    // The reading count is an unsigned 32-bit number.
    const float readings = x ? *x * 64.0f * 130.0f : -1.0f;
    if (!x || readings < 0.0f || readings >= 4294967296.0f) {
      print(invalid_args);
      return;
    }
    const auto n = static_cast<std::uint32_t>(readings);
    EncoderAdapter& enc = instance().encoder_adapter;
    // Manual mode needs this exact word as second argument, so the first must be given as well.
    // Anything else selects the automatic calibration.
    if (a.has(2) && a[2] == "manual") {
      print("Entering in manual calibration mode");
      print("Raw data record will start in 3 seconds...");
      chThdSleepSeconds(1);
      print("2 seconds...");
      chThdSleepSeconds(1);
      print("1 seconds...");
      // The switch is made with one second of the countdown left, so a failure is reported before
      // sampling is announced.
      const std::uint8_t code = enc.switch_to_calibration_mode();
      if (code != 0) {
        // The chip would answer no raw readings; the cut switch left it half written.
        printf("failed switching encoder to calibration mode: %d", static_cast<int>(code));
        const zelk_mc_conf_t& conf = instance().mc.configuration;
        // Starting the encoder again from the active configuration brings it back from the
        // incomplete switch before the command gives up.
        enc.deinit();
        enc.init(conf.position_sensor, conf.icmu_config);
        return;
      }
      chThdSleepSeconds(1);
      print("Starting sampling");
      // Holds the calling thread for at least 100 µs a reading: the default 24960 readings take
      // 2.5 s or more, with one send call each.
      for (std::uint32_t k = 0; k < n; ++k) {
        chThdSleepMicroseconds(100);
        send_icmu_raw_data();
      }
      // Must follow the loop, since the encoder is in calibration mode until then.
      enc.switch_to_normal_mode();
      print("End of sampling");
    } else {
      print("Starting calibration in automatic mode");
      mc_calib::calibrate_encoder(n);
    }
  } else if (word == "measure_flux_linkage") {
    if (argc != 2) {
      print("This command requires one argument.\n");
      return;
    }
    const auto duty = parse_float_arg(m_parser[1]);
    if (!duty || !(*duty > 0.0f)) {
      print(invalid_args);
      return;
    }
    printf("Flux linkage: %.4f mWb\n", d(mc_calib::measure_flux_linkage(qty::dutycycles(*duty)).value()));
  } else if (word == "measure_flux_linkage_openloop") {
    if (argc != 6) {
      print("This command requires five arguments: curr, duty, erpm/s, R, L.\n");
      return;
    }
    const auto current = a.real(1, 0.0f);
    const auto duty = a.real(2, 0.0f);
    const auto ramp = a.real(3, 0.0f);
    const auto r = a.real(4, 0.0f);
    const auto l = a.real(5, 0.0f);
    // Read through the port, while the similar limit in routine_command comes from the instance's
    // own configuration.
    const float max = m_mc.get_configuration().phase_current_max.value();
    if (!current || !duty || !ramp || !r || !l || !(*current > 0.0f) || *current > max || !(*ramp > 0.0f) ||
        !(*duty > 0.02f) || *r < 0.0f || *l < 0.0f) {
      print(invalid_args);
      return;
    }
    print("Measuring flux linkage...");
    qty::milliwebers flux{0.0f};
    // Starts as NaN so that an undriven result the measurement does not deliver prints as nan
    // instead of as a plausible zero.
    qty::milliwebers flux_undriven{qty::nan};
    std::uint64_t samples = 0;
    // The resistance is typed in milliohms and divided by 1000, so 15 becomes 0.015 ohm. The
    // inductance is already in microhenries and passes unchanged.
    if (!mc_calib::measure_flux_linkage_openloop(qty::amperes(*current), qty::dutycycles(*duty),
                                                 qty::rpm_per_second(*ramp), qty::ohms(*r / 1000.0f),
                                                 qty::microhenries(*l), flux, flux_undriven, samples)) {
      print("Detection failed\n");
      return;
    }
    printf("Flux linkage            : %.7f mWb\nFlux Linkage (undriven) : %.7f mWb\nUndriven samples        : %d\n",
           d(flux.value()), d(flux_undriven.value()), static_cast<int>(samples));
  } else if (routine_command(*this, word, a) || encoder_command(*this, word, a) || board_command(*this, word)) {
    // handled
  } else {
    // Reached when no group claimed the word. Both pieces go out as one text, so the rejected word
    // and its explanation cannot be separated by other output.
    m_mc.print_joined(word, ": invalid command.\nType help for a command list\n");
  }
}

}  // namespace zelk
