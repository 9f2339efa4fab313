// zelk_mc/hw/as5047p.hpp
//   AS5047P  SPI driver of the AS5047P absolute encoder: 16-bit frames, high byte first,
//            bit 15 makes each frame's parity even; a read is answered in the next frame
#pragma once

#include <cstdint>
#include <span>

class AS5047P {
 public:
  using transfer_fn = void (*)(std::uint8_t* buffer, std::uint32_t length);
  // 0 reads the uncompensated angle register, anything else the compensated one.
  using as5047p_daec = std::uint8_t;

  static constexpr std::uint16_t reg_errfl = 0x0001;
  static constexpr std::uint16_t reg_zposm = 0x0016;
  static constexpr std::uint16_t reg_zposl = 0x0017;
  static constexpr std::uint16_t reg_settings1 = 0x0018;
  static constexpr std::uint16_t reg_settings2 = 0x0019;
  static constexpr std::uint16_t reg_angleunc = 0x3FFE;
  static constexpr std::uint16_t reg_anglecom = 0x3FFF;

  AS5047P(std::span<std::uint8_t, 8> buffer, transfer_fn transfer) noexcept
      : m_buffer(buffer), m_transfer(transfer) {}

  static bool is_even_parity(std::uint16_t v) noexcept { return (__builtin_popcount(v) & 1) == 0; }

  std::uint16_t send_command(std::uint16_t address, bool read);
  std::uint16_t send_data(std::uint16_t address, std::uint16_t data);
  // Sends the frame; returns the two bytes received, low byte first.
  std::uint16_t spi_transmit(std::uint16_t frame);
  // Sends [0, 0]; returns the received bytes as a big-endian word.
  std::uint16_t spi_receive();
  std::uint16_t read_data(std::uint16_t address);
  std::uint16_t nop();
  void config(std::uint8_t settings1, std::uint8_t settings2);
  void set_zero(std::uint16_t position);
  void reset();
  std::uint16_t get_error_status();
  // -1 when the chip flags an error in its answer (bit 14), else 0.
  int get_position(as5047p_daec d, std::uint16_t* out);
  int get_angle(as5047p_daec d, float* degrees);

 private:
  static std::uint16_t with_parity(std::uint16_t frame) noexcept {
    return is_even_parity(frame) ? frame : static_cast<std::uint16_t>(frame | 0x8000);
  }

  std::span<std::uint8_t, 8> m_buffer;
  transfer_fn m_transfer;
};
