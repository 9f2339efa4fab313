/*
 * Builds the encoder's command and data frames and exchanges them through the caller's transfer
 * function, reading the reply from the same buffer. A register read takes two transfers, the
 * command and then a zero frame that fetches the answer; a write sends the address and then the
 * data. Nothing here locks the buffer, so transfers must not overlap.
 */
#include "zelk_mc/hw/as5047p.hpp"

std::uint16_t AS5047P::spi_transmit(std::uint16_t frame) {
  m_buffer[0] = static_cast<std::uint8_t>(frame >> 8);
  m_buffer[1] = static_cast<std::uint8_t>(frame & 0xFF);
  m_transfer(m_buffer.data(), 2);
  return static_cast<std::uint16_t>(m_buffer[0] | (m_buffer[1] << 8));
}

std::uint16_t AS5047P::spi_receive() {
  m_buffer[0] = 0;
  m_buffer[1] = 0;
  m_transfer(m_buffer.data(), 2);
  return static_cast<std::uint16_t>((m_buffer[0] << 8) | m_buffer[1]);
}

std::uint16_t AS5047P::send_command(std::uint16_t address, bool read) {
  const auto frame = static_cast<std::uint16_t>((read ? 0x4000 : 0) | (address & 0x3FFF));
  return spi_transmit(with_parity(frame));
}

std::uint16_t AS5047P::send_data(std::uint16_t address, std::uint16_t data) {
  send_command(address, false);
  return spi_transmit(with_parity(static_cast<std::uint16_t>(data & 0x3FFF)));
}

std::uint16_t AS5047P::read_data(std::uint16_t address) {
  send_command(address, true);
  return spi_receive();
}

std::uint16_t AS5047P::nop() { return send_command(0, true); }

void AS5047P::config(std::uint8_t settings1, std::uint8_t settings2) {
  // Bit 0 is forced to one and bit 1 to zero, whatever the caller passes.
  send_data(reg_settings1, static_cast<std::uint16_t>((settings1 & 0xFD) | 1));
  send_data(reg_settings2, settings2);
}

// The 14-bit position is split over two registers, bits 13..6 and bits 5..0: 0x1234 is written as
// 0x48 and 0x34.
void AS5047P::set_zero(std::uint16_t position) {
  send_data(reg_zposm, static_cast<std::uint16_t>((position >> 6) & 0xFF));
  send_data(reg_zposl, static_cast<std::uint16_t>(position & 0x3F));
  nop();
}

void AS5047P::reset() {
  config(1, 0);
  set_zero(0);
}

std::uint16_t AS5047P::get_error_status() { return read_data(reg_errfl); }

int AS5047P::get_position(as5047p_daec d, std::uint16_t* out) {
  const std::uint16_t v = read_data(d ? reg_anglecom : reg_angleunc);
  // On an error out stays untouched, and get_angle then leaves degrees alone too.
  if (v & 0x4000) return -1;
  *out = static_cast<std::uint16_t>(v & 0x3FFF);
  return 0;
}

int AS5047P::get_angle(as5047p_daec d, float* degrees) {
  std::uint16_t p = 0;
  const int r = get_position(d, &p);
  if (r == 0) *degrees = static_cast<float>(p) * 360.0f / 16384.0f;
  return r;
}
