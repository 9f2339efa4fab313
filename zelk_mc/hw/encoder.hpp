// zelk_mc/hw/encoder.hpp
//   zelk::EncoderAdapter         the firmware's encoder front end: configures the iC-MU or
//                                AS5047P, reads the position every 250 us, counts turns,
//                                estimates the speed, keeps the chip's error word
//   zelk::encoder_pos_reader_t   the "encoder::spi" thread
// Both chip drivers share one 8-byte buffer and the transfer function enc_spi_transfer,
// which the simulated encoder answers from the world's motor model.
#pragma once

#include "zelk_mc/hw/as5047p.hpp"
#include "zelk_mc/hw/icmu.hpp"
#include "zelk_mc/threads.hpp"

#include <zelk/icmu_calib_configuration.hpp>
#include <zelk/smart_enums.hpp>

#include <array>
#include <cstdint>

namespace zelk {

class EncoderAdapter;

class encoder_pos_reader_t final : public PeriodicThread {
 public:
  encoder_pos_reader_t() noexcept;
  void run_inside_loop() override;

  EncoderAdapter* adapter = nullptr;
};

class EncoderAdapter {
 public:
  // iC-MU error word: register 0x76 in the high byte, 0x77 in the low byte.
  enum icmu_error : std::uint16_t {
    CMD_EXE = 0x0001, FRQ_CNV = 0x0002, FRQ_ABZ = 0x0004, NON_CTR = 0x0008,
    MT_CTR = 0x0010, MT_ERROR = 0x0020, EPR_ERROR = 0x0040, CRC_ERROR = 0x0080,
    AM_MIN = 0x0100, AM_MAX = 0x0200, AN_MIN = 0x0400, AN_MAX = 0x0800, STUP = 0x1000,
  };
  static constexpr int sensor_none = 0;
  static constexpr int sensor_icmu = 1;
  static constexpr int sensor_as5047p = 2;
  static constexpr int icmu_normal = 1;
  static constexpr int icmu_calibration = 2;

  EncoderAdapter() noexcept;
  virtual ~EncoderAdapter() = default;
  EncoderAdapter(const EncoderAdapter&) = delete;
  EncoderAdapter& operator=(const EncoderAdapter&) = delete;

  bool init(sensor_port_mode mode, const icmu_calib_configuration& calibration);
  void deinit();
  bool configure_iCMU(const icmu_calib_configuration& calibration);
  std::uint8_t switch_to_calibration_mode();
  std::uint8_t switch_to_normal_mode();

  bool update_pos();
  void update_errors();
  void update_icmu_errors();
  void reset_errors() noexcept {
    icmu_error_word = 0;
    as5047p_errors = 0;
  }

  virtual bool has_encoder_fault() const;

  // Degrees; with `extrapolate`, moved on by the speed since the last read and kept in
  // [0, 360).
  float get_relative_angle(bool extrapolate) const;
  float get_absolute_angle() const;
  float get_speed() const noexcept { return speed; }  // rad/s
  std::int32_t get_full_rotations() const noexcept { return full_rotations; }
  bool index_found() const noexcept { return m_index_found; }
  bool is_configured() const noexcept { return sensor != sensor_none; }
  float get_encoder_pos_resolution() const noexcept { return position_resolution; }
  // One count per 250 us, in rad/s.
  float get_encoder_speed_resolution() const noexcept;
  int get_nb_master_period() const noexcept { return master_period_code == 5 ? 32 : 64; }
  std::uint8_t read_raw_data(std::uint16_t& a, std::uint16_t& b) { return icmu.readRawData(a, b); }
  void set_encoder_pos(float degrees) noexcept;

  // Simulated hardware.
  void init_spi_hw(sensor_port_mode mode);
  void deinit_spi_hw() {}
  int init_ABZ_hw() { return 0; }
  void deinit_ABZ_hw() {}
  float get_ABZ_position() const { return 0.0f; }
  static void enc_spi_transfer(std::uint8_t* buffer, std::uint32_t length);

  // State, in declaration order of the firmware's adapter.
  std::int32_t full_rotations = 0;
  std::uint32_t last_read_time = 0;
  float speed = 0.0f;
  float read_duration;
  bool spi_ready = false;
  bool m_index_found = false;
  std::uint64_t read_failures = 0;
  float last_angle = 0.0f;
  float position_resolution = 0.0f;
  bool accumulate_errors = false;
  bool ignore_faults = true;
  bool fault_on_non_ctr_only = false;
  bool fault_on_signal_level_only = false;
  std::uint16_t icmu_error_word = 0;
  std::int32_t icmu_mode = 0;
  std::array<std::uint8_t, 33> configuration_results{};
  std::int32_t sensor = sensor_none;
  std::array<std::uint8_t, 8> spi_buffer{};
  icmu::IcHausMu icmu;
  std::uint8_t master_period_code = 6;
  std::uint8_t sdad_bit_count = 19;
  AS5047P as5047p;
  std::uint16_t as5047p_errors = 0;

 private:
  void stop_reader();
  void start_reader();
};

}  // namespace zelk
