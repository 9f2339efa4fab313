// zelk_mc/hw/encoder_sim.hpp
//   zelk::encoder_sim_t            the simulated encoder of one firmware instance
//   zelk::simulated_encoder_angle  the angle the simulated sensor measures
//   zelk::encoder_sim_transfer     one SPI transaction answered as an iC-MU or an AS5047P
//   zelk::_rawDataToBytes          the next recorded iC-MU raw reading into an answer
#pragma once

#include <array>
#include <cstdint>

namespace zelk {

class motor_model_t;

struct encoder_sim_t {
  std::int32_t sensor = 0;           // sensor_port_mode the SPI port was set up for
  std::int32_t icmu_raw_mode = 0;    // 0: positions, 1: replay of the recorded raw data
  std::uint16_t icmu_raw_index = 0;  // next entry of the raw tables
  std::uint8_t icmu_last_read = 0;   // address of the last register read request
  std::uint16_t as5047p_last_frame = 0;  // previous frame, first byte in the low half
};

constexpr std::size_t icmu_raw_entries = 5000;
// Recorded iC-MU readings (14 bits); entry i of both tables belongs to one instant.
extern const std::array<std::uint16_t, icmu_raw_entries> icmu_raw_track_a;
extern const std::array<std::uint16_t, icmu_raw_entries> icmu_raw_track_b;

// Degrees in [0, 360): the model's absolute angle one encoder latency earlier.
float simulated_encoder_angle(const motor_model_t& model);

void _rawDataToBytes(encoder_sim_t& sim, std::uint8_t* buf) noexcept;
void encoder_sim_transfer(encoder_sim_t& sim, const motor_model_t& model, std::uint8_t* buf);

}  // namespace zelk
