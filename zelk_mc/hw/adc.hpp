// zelk_mc/hw/adc.hpp
//   hw::adc::adc_state_t     the simulated ADC of one firmware instance (handlers, init flag)
//   hw::adc::init/deinit, set_adc_interrupt_handlers, update_mock_values
//   zelk::phase_adc_offsets_t, zelk::ADCAdapter   the three regular groups and the phase
//                                                 current offsets
// Conversions: 12 bits, 3.3 V reference; supply and phase voltages x 18.727272; phase
// currents 0.1 V per ampere around the channel offset, inverted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

namespace zelk {
class motor_model_t;
}

namespace gpio {
// A board pin routed to an ADC channel.
enum class MCio : std::uint8_t {};
}  // namespace gpio

namespace hw::adc {

using handler_t = void (*)();

// A conversion kept with the input it was made from (the thermistors' temperatures change
// seldom, and their conversion takes an exponential).
struct reading_memo_t {
  std::uint32_t input_bits = 0;
  std::uint16_t reading = 0;
  bool valid = false;
};

struct adc_state_t {
  bool adc_was_inited = false;
  handler_t m_adc_regular_handler = nullptr;
  handler_t m_adc_injected_handler = nullptr;
  reading_memo_t board_thermistor;
  reading_memo_t mcu_thermistor;
};

// Which pins feed which ADC inputs; fixed by the board, unused in the simulation.
struct MCioToADCMapping {};

template <std::size_t N, gpio::MCio... Channels>
struct ADCRegularSequence {
  static constexpr std::size_t adc = N;
  static constexpr std::array<gpio::MCio, sizeof...(Channels)> channels{Channels...};
};

// The conversion results of one regular group, written at every PWM period.
template <class Sequence>
class ADCRegularGroup {
 public:
  using sequence = Sequence;
  ADCRegularGroup() noexcept : m_data(m_results.data()) {}
  ADCRegularGroup(const ADCRegularGroup&) = delete;
  ADCRegularGroup& operator=(const ADCRegularGroup&) = delete;

  std::uint16_t* data() noexcept { return m_data; }
  const std::uint16_t* data() const noexcept { return m_data; }

 private:
  std::array<std::uint16_t, Sequence::channels.size()> m_results{};
  std::uint16_t* m_data;
};

void init(const MCioToADCMapping&);
void deinit();
// Throws "timer should be stopped when updating handlers" while the PWM timer runs.
void set_adc_interrupt_handlers(handler_t regular, handler_t injected);

}  // namespace hw::adc

namespace zelk {

struct phase_adc_offsets_t {
  std::array<std::uint16_t, 3> offsets{2047, 2047, 2047};
  bool calibrated = false;
  // 64 bits: no count of samples can wrap them.
  std::array<std::uint64_t, 3> sums{};
  std::uint64_t count = 0;
  // Samples beyond the number asked for are not taken: the mean is over exactly that many.
  std::uint64_t wanted = UINT64_MAX;

  void add_adc_sample(std::uint16_t u, std::uint16_t v, std::uint16_t w) noexcept {
    if (count >= wanted) return;
    sums[0] += u;
    sums[1] += v;
    sums[2] += w;
    ++count;
  }
  void reset() noexcept;
  // The rounded means of the sums; nothing without samples.
  void compute_offsets() noexcept;
  // Waits (1 ms polls) for n samples taken by the ADC interrupt, then sets the offsets to
  // their rounded means. n = 0 keeps the offsets.
  void wait_for_calibration(std::size_t n);
};

namespace adc_scale {
constexpr float vref = 3.3f;
constexpr float full_scale = 4095.0f;
constexpr float voltage_divider = 18.727272f;
constexpr float volts_per_ampere = 0.1f;
}  // namespace adc_scale

class ADCAdapter : public phase_adc_offsets_t {
 public:
  using group1_t = hw::adc::ADCRegularGroup<hw::adc::ADCRegularSequence<
      1, gpio::MCio{2}, gpio::MCio{5}, gpio::MCio{19}, gpio::MCio{16}>>;
  using group2_t = hw::adc::ADCRegularGroup<hw::adc::ADCRegularSequence<
      2, gpio::MCio{3}, gpio::MCio{6}, gpio::MCio{1}, gpio::MCio{18}>>;
  using group3_t = hw::adc::ADCRegularGroup<hw::adc::ADCRegularSequence<
      3, gpio::MCio{4}, gpio::MCio{7}, gpio::MCio{0}, gpio::MCio{15}>>;

  ADCAdapter() = default;
  ADCAdapter(const ADCAdapter&) = delete;
  ADCAdapter& operator=(const ADCAdapter&) = delete;

  std::array<std::uint16_t, 3> phase_voltage_offsets{0, 0, 0};
  std::tuple<group1_t, group2_t, group3_t> groups;

  // Group g (1..3), value i (0..3):
  //   group 1: phase voltage U, phase current U, -, board thermistor
  //   group 2: phase voltage V, phase current V, supply voltage, -
  //   group 3: phase voltage W, phase current W, -, second thermistor
  // Inline: the control interrupt reads its conversions through these several times a period.
  std::uint16_t* group_data(int g) noexcept {
    switch (g) {
      case 1: return std::get<0>(groups).data();
      case 2: return std::get<1>(groups).data();
      default: return std::get<2>(groups).data();
    }
  }
  const std::uint16_t* group_data(int g) const noexcept {
    return const_cast<ADCAdapter*>(this)->group_data(g);
  }

  std::uint16_t phase_voltage_raw(int phase) const noexcept { return group_data(phase + 1)[0]; }
  std::uint16_t phase_current_raw(int phase) const noexcept { return group_data(phase + 1)[1]; }
  std::uint16_t supply_raw() const noexcept { return group_data(2)[2]; }
  std::uint16_t board_thermistor_raw() const noexcept { return group_data(1)[3]; }
  std::uint16_t second_thermistor_raw() const noexcept { return group_data(3)[3]; }

  std::uint16_t getInjADCCurrent_U() const noexcept { return phase_current_raw(0); }
  std::uint16_t getInjADCCurrent_V() const noexcept { return phase_current_raw(1); }
  std::uint16_t getInjADCCurrent_W() const noexcept { return phase_current_raw(2); }

  void read_adc_offsets_samples() noexcept {
    add_adc_sample(phase_current_raw(0), phase_current_raw(1), phase_current_raw(2));
  }
  // Measures the offsets over n PWM periods with the offset handler in place of the ADC
  // handlers, which are restored even when the wait throws.
  void calibrate_phase_adc_offsets(std::size_t n);

  // The simulated references are both the 3.3 V supply: the internal reference reads full
  // scale, so the shell's external reference (4095 x vrefint / this) is 3.3 V too.
  std::uint16_t read_calibrated_VREFINT() const noexcept {
    return static_cast<std::uint16_t>(adc_scale::full_scale);
  }
  float read_calibrated_vrefint() const noexcept { return adc_scale::vref; }
  // Volts of the raw supply reading.
  float get_input_voltage() const noexcept {
    return static_cast<float>(supply_raw()) * adc_scale::vref / adc_scale::full_scale * adc_scale::voltage_divider;
  }
  // The simulated environment's MCU temperature, degrees Celsius.
  float read_MCU_temperature() const;
};

}  // namespace zelk

namespace hw::adc {
// Converts the motor model into the adapter's ADC readings (every result rounded, halves
// away from zero, and held within 0..4095). Runs in the PWM interrupt.
void update_mock_values(zelk::ADCAdapter& adapter, const zelk::motor_model_t& model);
// A converted value as a reading: rounded, halves away from zero, held within 0..4095 (NaN
// reads 0).
std::uint16_t to_reading(float v) noexcept;
// The 12-bit reading of a 10 k NTC (beta 3610) against 10 k at `celsius`.
float thermistor_value(float celsius) noexcept;
}  // namespace hw::adc
