// zelk_mc/hw/icmu.hpp
//   icmu::IcHausMu       SPI driver of the iC-MU absolute encoder
//   icmu::icMuRegister_t register numbers 0-126 (address and bit mask tables)
// Works on a caller's 8-byte buffer and a full-duplex transfer function; every operation
// returns a status code and never throws.
#pragma once

#include <cstdint>
#include <span>

namespace icmu {

using icMuRegister_t = std::uint8_t;
using transfer_fn = void (*)(std::uint8_t* buffer, std::uint32_t length);

enum status : std::uint8_t {
  OK = 0,
  ERROR = 1,  // error, or no valid data
  BUSY = 2,
  FAIL = 3,
  DISMISSED = 4,
  NO_ECHO = 5,
  BAD_ARGUMENT = 6,
  WRONG_DEVICE = 7,
  NO_TRANSFER = 9,
  NOT_INITIALISED = 10,
};

constexpr int register_count = 127;
extern const std::uint8_t register_address[128];
extern const std::uint8_t register_mask[128];

// A mask 0x81..0x8F marks a register of (mask & 0x0F) bytes.
constexpr bool is_multi_byte(std::uint8_t mask) noexcept { return mask >= 0x81 && mask <= 0x8F; }

class IcHausMu {
 public:
  IcHausMu(std::uint8_t device_id, std::span<std::uint8_t, 8> buffer, transfer_fn transfer) noexcept
      : m_device_id(device_id), m_buffer(buffer), m_transfer(transfer) {}

  std::uint8_t init();
  void deinit() noexcept { m_status = NOT_INITIALISED; }

  std::uint8_t _readRegStatus(std::uint8_t* out) const;
  std::uint8_t readRegStatus() const;
  std::uint8_t _readRegister(std::uint8_t address, std::uint8_t& out) const;
  std::uint8_t _writeRegister(std::uint8_t address, std::uint8_t value) const;
  std::uint8_t readIcMuRegister(icMuRegister_t r, std::uint8_t& out) const;
  // `value` is given in the field's bit position; the other bits are kept.
  std::uint8_t writeIcMuRegister(icMuRegister_t r, std::uint8_t value) const;
  std::uint8_t setAutomaticGain(bool on) const;
  std::uint8_t switchRegisterBank(std::uint8_t bank) const;
  std::uint8_t changeSdadMode(std::uint8_t a, std::uint8_t b, std::uint8_t c);
  std::uint8_t _readSdad(std::uint32_t n, std::uint8_t*& cursor) const;
  std::uint8_t readPos(std::uint16_t& out) const;
  std::uint8_t readRawData(std::uint16_t& a, std::uint16_t& b) const;
  static void _rawDataFromBytes(const std::uint8_t* p, std::uint16_t& a, std::uint16_t& b) noexcept;
  std::uint8_t readErrorStatus(std::uint16_t& w) const;
  std::uint8_t _readSdadStatus(std::uint8_t& out) const;
  std::uint8_t readSdadStatus() const;

  std::uint8_t status() const noexcept { return m_status; }
  std::uint8_t sdad_bytes() const noexcept { return m_sdad_bytes; }
  std::uint8_t device_id() const noexcept { return m_device_id; }

 private:
  void transfer(std::uint32_t n) const { m_transfer(m_buffer.data(), n); }

  std::uint8_t m_device_id;
  std::span<std::uint8_t, 8> m_buffer;
  std::uint8_t m_sdad_bytes = 1;
  std::uint8_t m_status = NOT_INITIALISED;
  transfer_fn m_transfer;
};

}  // namespace icmu
