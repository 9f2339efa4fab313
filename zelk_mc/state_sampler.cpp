/*
 * Fills a sample ring from the ADC interrupt and empties it from a sending thread. start_sampling
 * sets up a run, update_sampling_status looks for its trigger, store_sample writes slots and
 * counts the window down, and send_samples_loop turns slots into packets. The two sides meet in a
 * few counters: write_index belongs to the writer and read_index mainly to the sender. A positive
 * remaining means a triggered window is still recording. The sign of to_send tells a fixed batch
 * (positive) from a window streamed while it is recorded (negative), and zero means nothing is
 * left.
 */
#include "zelk_mc/state_sampler.hpp"

#include "zelk_mc/comm/commands_handler.hpp"
#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/heartbeat.hpp"
#include "zelk_mc/hw/adc.hpp"
#include "zelk_mc/sim_log.hpp"
#include "zelk_mc/sys_lock.hpp"

#include <app_utils/reflexio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zelk {

namespace sampler_codec {

namespace {
// About 124.1 counts per ampere: 0.1 V per ampere times 4095 counts over 3.3 V.
constexpr float counts_per_ampere = 0.002f * 50.0f * adc_scale::full_scale / adc_scale::vref;

// Inline in the interrupt's store_sample.
inline std::uint16_t encode(float amperes) noexcept {
  // The sign is inverted here and again in decode_current. 1 A gives about -124.1, so its code is
  // 32767 - 124 = 32643.
  const float scaled = -amperes * counts_per_ampere;
  // NaN is the one value unequal to itself. It gets the code of zero current, because converting
  // it to an integer would be undefined.
  if (!(scaled == scaled)) return 32767;  // NaN
  // Rounded, halves away from zero, then clamped: no float-to-int overflow.
  const float r = utils::round_half_away(std::clamp(scaled, -40000.0f, 40000.0f));
  // The limit of 40000 is wider than the code range on both sides, so the second clamp decides the
  // ends: -40000 becomes -7233 and then 0, 40000 becomes 72767 and then 65535.
  const long c = static_cast<long>(r) + 32767;
  return static_cast<std::uint16_t>(std::clamp(c, 0L, 65535L));
}
}  // namespace

std::uint16_t encode_current(float amperes) noexcept { return encode(amperes); }

namespace {
// The amperes of a reading depend on raw - offset alone (both are exact in a float, and so
// is their difference); within the 12-bit range its code comes from a table made once by
// the same formula.
float phase_amperes(int counts) noexcept {
  // This inversion and the one in encode cancel out: a reading 124 counts above its offset is
  // about -1 A and gets the code 32767 + 124 = 32891.
  return -static_cast<float>(counts) * adc_scale::vref / adc_scale::full_scale / adc_scale::volts_per_ampere;
}

constexpr int table_half = 4095;

// Entry 0 belongs to a difference of -4095, entry 4095 to zero and entry 8190 to +4095.
std::array<std::uint16_t, 2 * table_half + 1> make_phase_codes() noexcept {
  std::array<std::uint16_t, 2 * table_half + 1> t{};
  for (int d = -table_half; d <= table_half; ++d) t[static_cast<std::size_t>(d + table_half)] = encode(phase_amperes(d));
  return t;
}

const std::array<std::uint16_t, 2 * table_half + 1> phase_codes = make_phase_codes();

inline std::uint16_t phase_code(std::uint16_t raw, std::uint16_t offset) noexcept {
  const int d = static_cast<int>(raw) - static_cast<int>(offset);
  if (d >= -table_half && d <= table_half) [[likely]]
    return phase_codes[static_cast<std::size_t>(d + table_half)];
  // Differences beyond the table are computed by the same formula, so a code does not depend on
  // which path was taken.
  return encode(phase_amperes(d));
}
}  // namespace

std::uint16_t encode_phase_reading(std::uint16_t raw, std::uint16_t offset) noexcept {
  return phase_code(raw, offset);
}

// Undoes encode_current up to rounding: 32643 gives about +1 A and 32767 gives 0 A. Currents
// clamped while encoding come back as the limit.
float decode_current(std::uint16_t raw) noexcept {
  return -(static_cast<float>(raw) - 32767.0f) * adc_scale::vref / adc_scale::full_scale /
         adc_scale::volts_per_ampere;
}

}  // namespace sampler_codec

namespace {

constexpr float volts_per_count = adc_scale::vref / adc_scale::full_scale * adc_scale::voltage_divider;

std::uint8_t angle_code(float deg) noexcept {
  return units::byte_degree_t::degree_to_byte(degree_t(deg));
}

}  // namespace

// Keeps a reference to the adapter, which must therefore outlive the sampler.
StateSampler::StateSampler(const ADCAdapter& adc) noexcept : adc(adc) { m_thread.sampler = this; }

void StateSampler::reset_defaults() noexcept {
  mode = SamplingMode::OnFault;
  window = ring_size;
  decimation = 1;
  decimation_count = 0;
  wrapped = false;
  send_mode = SampleSendMode::NoSend;
  write_index = 0;
  stored_count = 0;
  remaining = 0;
  to_send = -1;
  read_index = 0;
  pre_trigger = false;
  armed = false;
  repeat = false;
}

void StateSampler::init() {
  reset_defaults();
  m_thread.sampler = this;
  // One step below normal priority, so threads at normal priority go ahead of the sending.
  if (!m_thread.is_running()) m_thread.start(NORMALPRIO - 1);
}

void StateSampler::deinit() {
  // The flag passed is false just when the sending thread itself makes this call.
  m_thread.stop(chThdGetSelfX() != m_thread.get_handle());
}

void StateSampler::signal_sender() {
  thread_t* t = m_thread.get_handle();
  // Before the thread has started there is no one to wake, and the signal is dropped.
  if (!t) return;
  utils::sys_lock_scope_t lock;
  chEvtSignalI(t, 1);
}

void StateSampler::start_sampling(SamplingMode new_mode, int count, std::size_t new_decimation,
                                  SampleSendMode send, bool new_repeat) {
  if (sim_log_level() > 0)
    sim_log("StateSampler::start_sampling", new_mode, count, new_decimation, send, new_repeat, "@",
            sim_log_time());
  repeat = new_repeat;
  send_mode = send;
  mode = new_mode;
  if (mode != SamplingMode::Off) {
    // Zero and counts above the ring size both mean the whole ring. A negative count passes
    // through and asks for a pre-trigger run.
    if (count == 0 || count > static_cast<int>(ring_size)) count = static_cast<int>(ring_size);
    // Tests the flag of the previous run, since the new value is assigned on the next line. After
    // a pre-trigger run the count of stored samples therefore carries on.
    if (!pre_trigger) stored_count = 0;
    pre_trigger = count < 0;
    // Limiting to -2000 before taking the absolute value keeps abs away from the lowest int, which
    // has no positive counterpart. A count of -500 gives a window of 500.
    window = std::min<std::size_t>(static_cast<std::size_t>(std::abs(std::max(count, -2000))), ring_size);
    // Starting the counter at the full decimation makes the next store_sample call record at once
    // instead of skipping calls first.
    decimation = decimation_count = new_decimation;
    to_send = -static_cast<int>(window);
    wrapped = false;
    armed = false;
    if (mode == SamplingMode::Immediate) {
      // From where the writer stands now, as after a trigger.
      read_index = write_index;
      if (count < 0) {
        // A negative remaining is not counted down by store_sample. The window is limited by the
        // sender instead, which counts to_send up to zero.
        remaining = count;
        signal_sender();
      } else {
        remaining = static_cast<int>(window);
      }
    } else {
      // -1 marks a pre-trigger run that waits for its trigger, while 0 tells the sender loop that
      // nothing comes until the next one.
      remaining = pre_trigger ? -1 : 0;
    }
  } else {
    remaining = 0;
    if (send == SampleSendMode::NoSend) return;
    // Never more than the ring holds: slots never recorded are not samples.
    const std::size_t stored = samples_stored();
    if (count > 0) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), stored);
      to_send = static_cast<int>(n);
      // A positive count picks the newest samples: with write_index 100 and n 300, reading starts
      // at slot 1800 of a wrapped ring.
      read_index = (write_index + ring_size - n) % ring_size;
    } else if (count < 0) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(-static_cast<long>(count)), stored);
      to_send = static_cast<int>(n);
      // A negative count picks the oldest samples. In a wrapped ring the oldest slot is the one to
      // be written next, otherwise it is slot 0.
      read_index = wrapped ? write_index % ring_size : 0;
    } else {
      to_send = static_cast<int>(stored);
      read_index = wrapped ? write_index % ring_size : 0;
    }
    signal_sender();
  }
  // Among the runs set up above, just an Immediate one with a non-negative count is already
  // triggered here. Runs with a trigger signal from update_sampling_status.
  if (send_mode == SampleSendMode::ASAP && sampling_triggered()) signal_sender();
}

// Detects the trigger and returns whether a run is active. OnStart and OnStop react to a change: a
// call where the condition is false arms the run, and the next one where it is true fires it. A
// motor already running when OnStart is set up has to stop and start again.
bool StateSampler::update_sampling_status(bool running, bool fault_event, bool input_event) noexcept {
  if (mode == SamplingMode::Off) return false;
  if (!sampling_triggered()) {
    bool condition = false;
    switch (mode) {
      case SamplingMode::OnStart: condition = running; break;
      case SamplingMode::OnStop: condition = !running; break;
      case SamplingMode::OnFault:
        condition = fault_event;
        // Arming together with the event lets a fault fire on the very call that reports it,
        // without a quiet call before.
        armed = fault_event;
        break;
      case SamplingMode::OnEvent:
        condition = fault_event || input_event;
        armed = condition;
        break;
      case SamplingMode::Immediate:
        // Leaves condition false, so an Immediate run is not triggered from here; start_sampling
        // has already set its counters.
        armed = true;
        break;
      default: break;
    }
    if (!condition) {
      armed = true;
    } else if (armed) {
      armed = false;
      set_sampling_post_trigger();
      if (send_mode == SampleSendMode::ASAP) signal_sender();
    }
  }
  return is_sampling_active();
}

void StateSampler::set_sampling_post_trigger() noexcept {
  if (pre_trigger) {
    // Keeps at most window samples from before the trigger, or fewer when fewer were stored. With
    // window 500, 3000 stored and write_index 700, reading starts at slot 200 and 1500 samples
    // follow, so the writer stops just as it reaches read_index.
    const std::size_t a = std::min(stored_count, window);
    const std::size_t w = write_index;
    if (w >= a) {
      read_index = w - a;
      remaining = static_cast<int>(ring_size - a);
    } else if (wrapped) {
      // The kept samples reach back over the ring's end: write_index 100 with 500 kept starts
      // reading at slot 1600.
      read_index = w + ring_size - a;
      remaining = static_cast<int>(ring_size - a);
    } else {
      // The ring has not wrapped, so just slots 0 up to write_index hold samples; with write_index
      // 100, another 1900 may follow.
      read_index = 0;
      remaining = static_cast<int>(ring_size - w);
    }
    // The samples kept from before the trigger plus those still to come: one ring.
    to_send = -static_cast<int>(ring_size);
  } else {
    remaining = static_cast<int>(window);
    read_index = write_index;
    to_send = -static_cast<int>(window);
  }
}

void StateSampler::store_sample(float loop_frequency_hz, const sample_inputs_t& in) noexcept {
  if (sim_log_level() > 1) sim_log("StateSampler::store_sample", "@", sim_log_time());
  // A window that ended and still waits for its sender keeps its slots.
  if (remaining == 0 && to_send > 0 && send_mode != SampleSendMode::NoSend && mode != SamplingMode::Off)
    return;
  // With a decimation of 4 every fourth call is recorded; 0 and 1 both record each call.
  if (++decimation_count < decimation) return;
  decimation_count = 0;
  const std::size_t s = write_index;
  if (++write_index > ring_size - 1) {
    write_index = 0;
    wrapped = true;
  }
  if (mode != SamplingMode::Off) {
    bool window_ended = false;
    // A 2000-sample window brings the writer back to an unmoved read_index with its last sample.
    // Ending there keeps the first sample from being overwritten.
    if (write_index == read_index && !pre_trigger && remaining > 0) {
      remaining = 0;
      window_ended = true;
    } else if (remaining > 0) {
      window_ended = --remaining == 0;
    }
    if (window_ended) {
      if (send_mode == SampleSendMode::AtEnd) {
        // Turning to_send positive marks a finished batch. In a repeating run it also makes the
        // check at the top hold back new samples until the batch is sent.
        to_send = std::abs(to_send);
        signal_sender();
      }
      if (mode == SamplingMode::Immediate || !repeat) mode = SamplingMode::Off;
    }
  }
  ++stored_count;
  raw_sample_t& r = m_ring[s];
  for (int p = 0; p < 3; ++p) {
    r.phase_current[p] = sampler_codec::phase_code(adc.phase_current_raw(p), adc.offsets[p]);
    r.phase_voltage[p] = adc.phase_voltage_raw(p);
  }
  r.motor_current = sampler_codec::encode(in.tot_current);
  r.virtual_ground = static_cast<std::uint16_t>(
      (static_cast<unsigned>(r.phase_voltage[0]) + r.phase_voltage[1] + r.phase_voltage[2]) / 3u);
  const float f10 = loop_frequency_hz / 10.0f;
  // The range test comes first because converting an out-of-range float is undefined; NaN fails it
  // too and gives 0. 20000 Hz is stored as 2000.
  r.loop_freq = (f10 >= -32768.0f && f10 <= 32767.0f) ? static_cast<std::int16_t>(f10) : std::int16_t{0};
  r.svm_sector = in.svm_sector;
  r.angle = angle_code(in.phase_deg);
  r.encoder_angle = angle_code(in.encoder_phase_deg);
  r.observer_angle = angle_code(in.observer_phase_deg);
  r.hfi_angle = angle_code(in.hfi_phase_deg);
}

// Phase voltages are stored raw and use the adapter's offsets as they are at decoding time,
// whereas phase currents had theirs removed when recorded.
mc_sample_t StateSampler::decode(std::size_t i) const noexcept {
  const raw_sample_t& r = m_ring[i % ring_size];
  mc_sample_t s;
  s.phase_current_U = qty::amperes(sampler_codec::decode_current(r.phase_current[0]));
  s.phase_current_V = qty::amperes(sampler_codec::decode_current(r.phase_current[1]));
  s.phase_current_W = qty::amperes(sampler_codec::decode_current(r.phase_current[2]));
  const auto volts = [&](int p) {
    return qty::volts((static_cast<float>(r.phase_voltage[p]) - static_cast<float>(adc.phase_voltage_offsets[p])) *
                      volts_per_count);
  };
  s.phase_voltage_U = volts(0);
  s.phase_voltage_V = volts(1);
  s.phase_voltage_W = volts(2);
  s.virtual_ground = qty::volts(static_cast<float>(r.virtual_ground) * volts_per_count);
  s.motor_current = qty::amperes(sampler_codec::decode_current(r.motor_current));
  s.motor_control_freq = qty::hertz(static_cast<float>(r.loop_freq) * 10.0f);
  s.svm_sector = r.svm_sector;
  s.e_angle = units::byte_degree_t(r.angle);
  s.e_angle_encoder = units::byte_degree_t(r.encoder_angle);
  s.e_angle_observer = units::byte_degree_t(r.observer_angle);
  s.e_angle_hfi = units::byte_degree_t(r.hfi_angle);
  return s;
}

void StateSampler::encode_packet(std::size_t i, std::array<std::byte, packet_size>& out) const {
  // The packet id; the other 41 bytes are room for the serialised sample.
  out[0] = std::byte{19};
  const mc_sample_t s = decode(i);
  reflexio::to_bytes(std::span<std::byte>(out.data() + 1, out.size() - 1), s);
}

// Runs on the sending thread while the interrupt may still be writing. It leaves when to_send
// reaches zero, or when it has caught up and no more samples are due.
std::size_t StateSampler::send_samples_loop() {
  std::size_t count = 0;
  std::array<std::byte, packet_size> packet{};
  // One minute of heartbeat while samples go out, given back also when a send throws.
  struct widening_guard_t {
    heartbeat_t* hb = nullptr;
    ~widening_guard_t() {
      if (!hb) return;
      hb->reset();
      hb->narrow();
    }
  } widening;
  for (;;) {
    if (is_sampling_active()) {
      if (to_send == 0) break;
      if (to_send < 0 && read_index == write_index) {
        // Between windows of a repeating run nothing more comes until the next trigger,
        // which signals again.
        if (remaining == 0) break;
        // A short sleep, not a yield: a zero-length yield would hold simulated time still
        // when no interrupt runs.
        chThdSleepMicroseconds(100);
        continue;
      }
    } else {
      if (read_index == write_index) {
        // Equal indexes do not mean an empty ring here: a finished 2000-sample window also ends
        // with the writer on read_index, and a positive to_send tells the two apart.
        if (to_send < 1) break;
      } else if (to_send == 0) {
        break;
      }
    }
    // Widened just before the first packet, so a pass with nothing to send leaves the heartbeat
    // alone.
    if (!widening.hb && m_heartbeat) {
      m_heartbeat->widen();
      widening.hb = m_heartbeat;
    }
    encode_packet(read_index, packet);
    // Without a sender the samples are still consumed and counted.
    if (sender) sender->send_packet(packet.data(), packet.size());
    ++count;
    ++m_packets_sent;
    if (++read_index > ring_size - 1) read_index = 0;
    // A streamed run counts up to zero: it sends its window and no more.
    if (to_send > 0)
      --to_send;
    else if (to_send < 0)
      ++to_send;
  }
  if (widening.hb) {
    widening.hb->reset();
    widening.hb->narrow();
    // Cleared so that the guard's destructor does not narrow the heartbeat a second time.
    widening.hb = nullptr;
  }
  if (sim_log_level() > 0)
    sim_log("StateSampler::send_samples_loop", "done sending", count, "samples", "@", sim_log_time());
  // Puts a repeating pre-trigger run back into its waiting state after a window.
  if (pre_trigger && repeat && is_sampling_active() && remaining == 0) remaining = -1;
  return count;
}

void StateSampler::send_pass() {
  // With a handler linked, its default sender is fetched anew for each pass and replaces one given
  // to set_sender.
  if (m_handler) set_sender(m_handler->get_sender(nullptr));
  send_samples_loop();
}

void sample_send_thread_t::run_inside_loop() {
  if (sampler) sampler->send_pass();
}

}  // namespace zelk
