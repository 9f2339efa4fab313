// zelk_mc/control/foc_host.hpp
//   zelk::current_limits_t  the controller object's present current limits
//   zelk::foc_host_t        what the field-oriented controller reads from its owner
//   zelk::encoder_e_ratio   electrical revolutions per encoder revolution of a configuration
//   zelk::e_to_m_sign       electrical-to-output direction sign of a configuration
// The controller object implements foc_host_t and hands it to its controller before init.
// current_limits(), virtual_motor() and on_adc_interrupt() are called in every control step:
// implement them without allocation, lock or text. send_hfi_L runs in the control::hfi thread.
#pragma once

#include <zelk/zelk_mc_conf.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelk {

class motor_model_t;

// Six floats in this order; the controller reads the first four at every control step.
struct current_limits_t {
  float phase_max = 0.0f;     // A, positive
  float phase_min = 0.0f;     // A, negative (regeneration)
  float supply_max = 0.0f;    // A
  float supply_min = 0.0f;    // A
  float reference_max = 0.0f; // A, for relative commands
  float reference_min = 0.0f; // A
};

class foc_host_t {
 public:
  virtual const current_limits_t& current_limits() const = 0;
  // Output-shaft speed (rpm) and position (degrees; with the user offset when asked).
  virtual float get_output_speed() const = 0;
  virtual float get_output_position(bool with_offset) const = 0;
  // -1 or +1.
  virtual float e_to_m_sign() const = 0;
  // Degrees Celsius.
  virtual float temp_motor_filtered() const = 0;
  // End of every control step (fast protections, energy counters, sampling); dt in us.
  virtual void on_adc_interrupt(float dt_us) = 0;
  // The virtual motor while the virtual-motor switch is on, else null. With the switch on and
  // the encoder as angle source, angle and raw speed come from this model.
  virtual motor_model_t* virtual_motor() = 0;
  // One measured injection inductance for the host's plot (control::hfi thread, not the
  // interrupt). The controller object sends hfi_l_packet(index, microhenries); by default
  // nothing is sent.
  virtual void send_hfi_L(std::uint8_t index, float microhenries) {
    (void)index;
    (void)microhenries;
  }

 protected:
  ~foc_host_t() = default;
};

// [76 (PlotData), index, inductance in uH as a little-endian 32-bit float].
inline std::array<std::byte, 6> hfi_l_packet(std::uint8_t index, float microhenries) noexcept {
  std::array<std::byte, 6> p{};
  p[0] = std::byte{76};
  p[1] = std::byte{index};
  std::uint32_t bits = 0;
  std::memcpy(&bits, &microhenries, sizeof bits);
  for (int k = 0; k < 4; ++k) p[2 + k] = static_cast<std::byte>((bits >> (8 * k)) & 0xFFu);
  return p;
}

// pole_pairs, times gear_ratio for an encoder on the output shaft, negated when flipped.
float encoder_e_ratio(const zelk_mc_conf_t& conf) noexcept;
// +1 when (gear_ratio < 0) equals invert_direction, else -1.
float e_to_m_sign(const zelk_mc_conf_t& conf) noexcept;

}  // namespace zelk
