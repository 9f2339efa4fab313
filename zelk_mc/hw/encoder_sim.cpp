/*
 * Plays the encoder chip at the far end of the SPI bus by rewriting the transfer buffer in place.
 * The selected sensor decides how the bytes are read, and encoder_sim_t carries what one transfer
 * must remember for the next: the register asked for, the raw-data mode and index, or the last
 * AS5047P frame. Positions come from the motor model, raw data from two fixed tracks.
 */
#include "zelk_mc/hw/encoder_sim.hpp"

#include "zelk_mc/control/math_utils.hpp"
#include "zelk_mc/control/motor_model.hpp"

#include <cmath>

namespace zelk {

namespace {

// Compared with the sensor field, into which EncoderAdapter::init_spi_hw casts the
// sensor_port_mode, so both must agree with that enum's values.
constexpr std::int32_t mode_icmu = 1;
constexpr std::int32_t mode_as5047p = 2;

// A slow sweep with a little jitter, starting from a recorded sequence; any 14-bit pairs
// serve the raw-data path.
constexpr std::array<std::uint16_t, icmu_raw_entries> make_track(std::array<std::uint16_t, 5> start,
                                                                 unsigned step, unsigned seed) {
  std::array<std::uint16_t, icmu_raw_entries> t{};
  for (std::size_t i = 0; i < start.size(); ++i) t[i] = start[i];
  unsigned x = seed;
  for (std::size_t i = start.size(); i < t.size(); ++i) {
    x = x * 1103515245u + 12345u;
    const unsigned jitter = (x >> 16) % 7;  // 0..6
    // The jitter is centred by the -3, so a step of 50 advances by 47..53; the mask wraps the
    // track at 14 bits.
    t[i] = static_cast<std::uint16_t>((t[i - 1] + step + jitter - 3) & 0x3FFF);
  }
  return t;
}

}  // namespace

const std::array<std::uint16_t, icmu_raw_entries> icmu_raw_track_a =
    make_track({12515, 12563, 12616, 12666, 12716}, 50, 1u);
const std::array<std::uint16_t, icmu_raw_entries> icmu_raw_track_b =
    make_track({13882, 13934, 13985, 14036, 14090}, 51, 2u);

float simulated_encoder_angle(const motor_model_t& model) {
  float a = model.get_absolute_angle().value();
  float n = model.hw.encoder_on_rotor ? model.get_motor_speed().value()
                                      : model.get_output_shaft_speed().value();
  if (model.hw.encoder_flipped) n = -n;
  // The factor is 6e-6, the degrees turned per microsecond at 1 rpm: 3000 rpm with a latency of
  // 100 us sets the angle back by 1.8 degrees.
  a -= n * model.hw.encoder_latency.value() * 3.0f / 500000.0f;
  const float w = utils::normalized_angle(degree_t(a)).value();
  return w >= 0.0f ? w : 0.0f;  // a broken (non-finite) model reads as 0
}

// Packs two 14-bit values into 28 bits, high bits first, after the command byte: 12515 and 13882
// become C3 8F 63 A0. Each call moves on one entry and wraps at the end.
void _rawDataToBytes(encoder_sim_t& sim, std::uint8_t* buf) noexcept {
  const std::uint16_t a = icmu_raw_track_a[sim.icmu_raw_index];
  const std::uint16_t b = icmu_raw_track_b[sim.icmu_raw_index];
  buf[1] = static_cast<std::uint8_t>(a >> 6);
  buf[2] = static_cast<std::uint8_t>(((a & 0x3F) << 2) | (b >> 12));
  buf[3] = static_cast<std::uint8_t>((b >> 4) & 0xFF);
  buf[4] = static_cast<std::uint8_t>((b & 0x0F) << 4);
  sim.icmu_raw_index =
      static_cast<std::uint16_t>(sim.icmu_raw_index + 1 == icmu_raw_entries ? 0 : sim.icmu_raw_index + 1);
}

void encoder_sim_transfer(encoder_sim_t& sim, const motor_model_t& model, std::uint8_t* buf) {
  if (sim.sensor == mode_icmu) {
    switch (buf[0]) {
      case 0x97:  // register read: echoed; the data comes with the next status request
        sim.icmu_last_read = buf[1];
        break;
      case 0xAD:
        buf[1] = 0x01;
        // The error registers read 0 on a healthy sensor; every other register reads 0x07
        // (also the device id).
        buf[2] = (sim.icmu_last_read == 0x76 || sim.icmu_last_read == 0x77) ? 0x00 : 0x07;
        break;
      case 0xD2:
        // Calibration mode writes 0x27 to 0x12, normal mode 0x07.
        if (buf[1] == 0x12 && buf[2] == 0x27) {
          sim.icmu_raw_mode = 1;
          // Each entry into calibration mode replays the tracks from their first entry.
          sim.icmu_raw_index = 0;
        } else if (buf[1] == 0x12 && buf[2] == 0x07) {
          sim.icmu_raw_mode = 0;
        }
        break;
      case 0xA6:
        if (sim.icmu_raw_mode == 0) {
          const float a = simulated_encoder_angle(model);
          // Rounds to the nearest count. Just below 360 degrees this gives 65536, which fits the
          // 32-bit step and then wraps to 0 in 16 bits.
          const auto p = static_cast<std::uint16_t>(
              static_cast<std::uint32_t>(std::trunc(a / 360.0f * 65536.0f + 0.5f)));
          buf[1] = static_cast<std::uint8_t>(p >> 8);
          buf[2] = static_cast<std::uint8_t>(p & 0xFF);
        } else {
          _rawDataToBytes(sim, buf);
        }
        break;
      default:
        break;
    }
  } else if (sim.sensor == mode_as5047p) {
    // 0xFE7F is the read command 0x7FFE for the uncompensated angle, stored low byte first. Only a
    // zero frame directly after it gets a position; other frames come back unchanged, so
    // get_error_status reads 0.
    if (sim.as5047p_last_frame == 0xFE7F && buf[0] == 0 && buf[1] == 0) {
      const float a = simulated_encoder_angle(model);
      const auto v = static_cast<std::uint16_t>(
          static_cast<std::uint32_t>(std::trunc(a / 360.0f * 16384.0f + 0.5f)) & 0x3FFF);
      buf[0] = static_cast<std::uint8_t>((v >> 8) & ~0x40);
      buf[1] = static_cast<std::uint8_t>(v & 0xFF);
    }
    sim.as5047p_last_frame = static_cast<std::uint16_t>(buf[0] | (buf[1] << 8));
  }
}

}  // namespace zelk
