// zelk_mc/state_sampler.hpp
//   zelk::StateSampler          records fast signals into a ring of 2000 compact samples in
//                               the ADC interrupt, at once or around a trigger, and sends
//                               them as sample packets (id 19)
//   zelk::sample_inputs_t       what the controller hands over for one sample
//   zelk::sample_send_thread_t  "comm::trace": sends what a run asks for
//   zelk::sampler_codec         the compact encodings of a sample slot
// update_sampling_status and store_sample run in the ADC interrupt: fixed cost, no
// allocation, no lock, no text at verbosity 0.
#pragma once

#include "zelk_mc/threads.hpp"

#include <zelk/mc_sample.hpp>
#include <zelk/smart_enums.hpp>
#include <zelk_comm/packet_handler.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace commands {
class CommandsHandler;
}

namespace zelk {

class ADCAdapter;
class heartbeat_t;
class StateSampler;

// The controller's readings for one sample; angles in degrees.
struct sample_inputs_t {
  float tot_current = 0.0f;  // A
  std::uint8_t svm_sector = 0;
  float phase_deg = 0.0f;
  float encoder_phase_deg = 0.0f;
  float observer_phase_deg = 0.0f;
  float hfi_phase_deg = 0.0f;
};

struct raw_sample_t {
  std::array<std::uint16_t, 3> phase_current{};
  std::uint16_t motor_current = 0;
  std::array<std::uint16_t, 3> phase_voltage{};
  std::uint16_t virtual_ground = 0;
  std::int16_t loop_freq = 0;  // 10 Hz units
  std::uint8_t svm_sector = 0;
  std::uint8_t angle = 0;
  std::uint8_t encoder_angle = 0;
  std::uint8_t observer_angle = 0;
  std::uint8_t hfi_angle = 0;
};

namespace sampler_codec {
// 0.1 V per ampere at a 12-bit, 3.3 V converter, inverted, around 32767; clamped to 16 bits.
std::uint16_t encode_current(float amperes) noexcept;
// The code of a phase current reading `raw` around its `offset`: encode_current of
// -(raw - offset) x 3.3 / 4095 / 0.1 A.
std::uint16_t encode_phase_reading(std::uint16_t raw, std::uint16_t offset) noexcept;
float decode_current(std::uint16_t raw) noexcept;
}  // namespace sampler_codec

class sample_send_thread_t final : public EventDrivenThread {
 public:
  sample_send_thread_t() noexcept : EventDrivenThread("comm::trace") {}
  void run_inside_loop() override;
  StateSampler* sampler = nullptr;
};

class StateSampler {
 public:
  static constexpr std::size_t ring_size = 2000;
  static constexpr std::size_t packet_size = 42;

  explicit StateSampler(const ADCAdapter& adc) noexcept;
  StateSampler(const StateSampler&) = delete;
  StateSampler& operator=(const StateSampler&) = delete;

  // Defaults, then starts "comm::trace" unless it runs.
  void init();
  void deinit();
  void set_sender(zelk::PacketSender* s) noexcept { sender = s; }
  // Where "comm::trace" takes its sender (the default sender of the command handler) and
  // which heartbeat it widens while it sends; both may stay null.
  void set_links(commands::CommandsHandler* handler, heartbeat_t* hb) noexcept {
    m_handler = handler;
    m_heartbeat = hb;
  }

  bool is_sampling_active() const noexcept { return mode != SamplingMode::Off; }
  bool sampling_triggered() const noexcept { return remaining > 0; }

  void start_sampling(SamplingMode mode, int count, std::size_t decimation, SampleSendMode send, bool repeat);
  bool update_sampling_status(bool running, bool fault_event, bool input_event) noexcept;
  void store_sample(float loop_frequency_hz, const sample_inputs_t& in) noexcept;
  void set_sampling_post_trigger() noexcept;
  // Sends what the run asks for; returns when nothing is left. The number of packets sent.
  std::size_t send_samples_loop();
  // One send pass as "comm::trace" runs it: sender from the handler, heartbeat widened while
  // samples go out.
  void send_pass();

  // The sample packet of ring slot `slot`.
  void encode_packet(std::size_t slot, std::array<std::byte, packet_size>& out) const;
  mc_sample_t decode(std::size_t slot) const noexcept;
  const raw_sample_t& slot(std::size_t i) const noexcept { return m_ring[i]; }
  std::uint64_t packets_sent() const noexcept { return m_packets_sent; }

  sample_send_thread_t& thread() noexcept { return m_thread; }

  // Bookkeeping, public for the command handler's and the tests' view.
  SamplingMode mode = SamplingMode::OnFault;
  std::size_t window = ring_size;
  std::size_t decimation = 1;
  std::size_t decimation_count = 0;
  bool wrapped = false;
  SampleSendMode send_mode = SampleSendMode::NoSend;
  std::size_t write_index = 0;
  std::size_t stored_count = 0;
  int remaining = 0;
  int to_send = -1;
  std::size_t read_index = 0;
  bool pre_trigger = false;
  bool armed = false;
  bool repeat = false;

 private:
  void reset_defaults() noexcept;
  void signal_sender();
  std::size_t samples_stored() const noexcept { return wrapped ? ring_size : write_index; }

  const ADCAdapter& adc;
  zelk::PacketSender* sender = nullptr;
  commands::CommandsHandler* m_handler = nullptr;
  heartbeat_t* m_heartbeat = nullptr;
  std::uint64_t m_packets_sent = 0;
  sample_send_thread_t m_thread;
  std::array<raw_sample_t, ring_size> m_ring{};
};

}  // namespace zelk
