/*
 * Drives the iC-MU encoder over SPI through one shared 8-byte buffer. A method fills in an opcode
 * and arguments, the full-duplex transfer overwrites them with the answer, and a missing opcode
 * echo gives NO_ECHO. Register numbers go through the address and mask tables to a raw transfer,
 * and a status request that follows it decides the result code. init() must succeed before
 * readRegStatus() and readErrorStatus() touch the bus; changeSdadMode() sets the byte count that
 * readPos() and readRawData() request. A later operation reuses the buffer, so take results out of
 * it first.
 */
#include "zelk_mc/hw/icmu.hpp"

namespace icmu {

namespace {
constexpr std::uint8_t op_status = 0xAD;
constexpr std::uint8_t op_read = 0x97;
constexpr std::uint8_t op_write = 0xD2;
constexpr std::uint8_t op_sdad = 0xA6;
constexpr std::uint8_t op_sdad_status = 0xF5;
constexpr std::uint8_t reg_device_id = 28;
constexpr std::uint8_t reg_auto_gain = 1;
constexpr std::uint8_t reg_bank = 24;
constexpr std::uint8_t reg_error_high = 87;
constexpr std::uint8_t reg_error_low = 88;
}  // namespace

// clang-format off
const std::uint8_t register_address[128] = {
    0x05, 0x05, 0x2B, 0x2F, 0x2B, 0x2F, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x06, 0x07, 0x08,
    0x09, 0x0A, 0x18, 0x80, 0x80, 0x81, 0x82, 0x0D, 0x40, 0x17, 0x5A, 0x73, 0x74, 0x0B, 0x0B, 0x25,
    0x15, 0x11, 0x12, 0x11, 0x12, 0x12, 0x12, 0x10, 0x10, 0x10, 0x10, 0x0E, 0x0E, 0x0F, 0x0E, 0x0F,
    0x0E, 0x52, 0x52, 0x53, 0x53, 0x54, 0x54, 0x55, 0x55, 0x56, 0x56, 0x57, 0x57, 0x58, 0x58, 0x59,
    0x59, 0x0D, 0x13, 0x13, 0x14, 0x16, 0x16, 0x16, 0x16, 0x16, 0x15, 0x15, 0x16, 0x15, 0x17, 0x16,
    0x4B, 0x4B, 0x4C, 0x23, 0x23, 0x24, 0x75, 0x76, 0x77, 0x0C, 0x0D, 0x0D, 0x0D, 0x78, 0x78, 0x79,
    0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7E, 0x7F, 0x41, 0x42, 0x42, 0x43, 0x44, 0x44, 0x45, 0x46, 0x47,
    0x1E, 0x1F, 0x48, 0x49, 0x4A, 0x20, 0x20, 0x21, 0x22, 0x4D, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x00,
};
const std::uint8_t register_mask[128] = {
    0x0F, 0x80, 0x18, 0x18, 0x07, 0x07, 0xC0, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x3F, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0x82, 0xFF, 0xFF, 0xFF, 0x40, 0x1F, 0xC0, 0xFF, 0xFF, 0xFF, 0x07, 0x07, 0xFF,
    0x80, 0x1F, 0x0F, 0xE0, 0x30, 0x80, 0x40, 0x0F, 0x30, 0x40, 0x80, 0x20, 0xC0, 0xF0, 0x07, 0x0F,
    0x10, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
    0xF0, 0x20, 0x82, 0xFF, 0xFF, 0xC0, 0x07, 0x04, 0x02, 0x01, 0x30, 0x07, 0x30, 0x08, 0x3F, 0x08,
    0x82, 0xF0, 0xFF, 0x82, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x80, 0x10, 0x86, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x82, 0xFF, 0xFF, 0xFF, 0x82, 0xFF, 0xFF, 0x84, 0xFF, 0xFF, 0xFF, 0xFF,
    0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x83, 0xFF, 0xFF, 0xFF, 0x85, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
};
// clang-format on

std::uint8_t IcHausMu::init() {
  // Checked first because transfer() calls the pointer unconditionally.
  if (!m_transfer) {
    m_status = NO_TRANSFER;
    return m_status;
  }
  // The register read does not look at m_status, so it already works here while the driver still
  // counts as not initialised.
  std::uint8_t id = 0;
  std::uint8_t r = readIcMuRegister(reg_device_id, id);
  // The id is compared only after a good read, so a bus error keeps its own code instead of
  // turning into WRONG_DEVICE.
  if (r == OK && id != m_device_id) r = WRONG_DEVICE;
  m_status = r;
  return m_status;
}

std::uint8_t IcHausMu::_readRegStatus(std::uint8_t* out) const {
  m_buffer[0] = op_status;
  m_buffer[1] = 0;
  // The third byte is clocked only when the caller wants register data; a write needs just the
  // opcode and the status byte.
  if (out) m_buffer[2] = 0;
  transfer(out ? 3 : 2);
  if (m_buffer[0] != op_status) return NO_ECHO;
  // The data byte is handed out before the status is judged, so `out` may be written even when the
  // result is not OK.
  if (out) *out = m_buffer[2];
  const std::uint8_t s = m_buffer[1];
  // The order of the tests matters: bit 7 wins over everything, then values above 7, then 4 to 7.
  // What remains is 0 for no valid data, 1 for success and 2 or 3 for busy. For example 0x05 gives
  // FAIL and 0x85 gives ERROR.
  if (s & 0x80) return ERROR;
  if (s > 7) return DISMISSED;
  if (s > 3) return FAIL;
  if (s == 0) return ERROR;
  if (s == 1) return OK;
  return BUSY;
}

std::uint8_t IcHausMu::readRegStatus() const {
  if (m_status != OK) return m_status;
  return _readRegStatus(nullptr);
}

std::uint8_t IcHausMu::_readRegister(std::uint8_t address, std::uint8_t& out) const {
  // This transfer only names the address; the value arrives in the third byte of the status
  // request that follows.
  m_buffer[0] = op_read;
  m_buffer[1] = address;
  transfer(2);
  // The address must be echoed as well as the opcode, otherwise the following data byte could not
  // be tied to this request.
  if (m_buffer[0] != op_read || m_buffer[1] != address) return NO_ECHO;
  return _readRegStatus(&out);
}

std::uint8_t IcHausMu::_writeRegister(std::uint8_t address, std::uint8_t value) const {
  m_buffer[0] = op_write;
  m_buffer[1] = address;
  m_buffer[2] = value;
  transfer(3);
  if (m_buffer[0] != op_write || m_buffer[1] != address) return NO_ECHO;
  return _readRegStatus(nullptr);
}

std::uint8_t IcHausMu::readIcMuRegister(icMuRegister_t r, std::uint8_t& out) const {
  // Index 127 exists in the tables but is refused, as register_count is 127.
  if (r >= register_count) return BAD_ARGUMENT;
  const std::uint8_t mask = register_mask[r];
  if (is_multi_byte(mask)) return ERROR;
  const std::uint8_t s = _readRegister(register_address[r], out);
  // The field stays at its own bit position and is not shifted down: a mask of 0xF0 and a raw byte
  // of 0x3A give 0x30.
  out &= mask;
  return s;
}

std::uint8_t IcHausMu::writeIcMuRegister(icMuRegister_t r, std::uint8_t value) const {
  if (r >= register_count) return BAD_ARGUMENT;
  const std::uint8_t mask = register_mask[r];
  if (is_multi_byte(mask)) return ERROR;
  // Several registers share one address, such as 33 and 35 at 0x11 with masks 0x1F and 0xE0, so
  // the old byte is read first and its foreign bits are merged back. Anything but OK from the
  // read, BUSY included, ends here with nothing written.
  std::uint8_t old = 0;
  const std::uint8_t s = _readRegister(register_address[r], old);
  if (s != OK) return s;
  return _writeRegister(register_address[r],
                        static_cast<std::uint8_t>((value & mask) | (old & ~mask)));
}

std::uint8_t IcHausMu::setAutomaticGain(bool on) const {
  return writeIcMuRegister(reg_auto_gain, on ? 0x80 : 0);
}

std::uint8_t IcHausMu::switchRegisterBank(std::uint8_t bank) const {
  // 31 is the largest value that fits the register's mask 0x1F; without the check, 32 would be
  // masked to bank 0.
  if (bank > 31) return BAD_ARGUMENT;
  return writeIcMuRegister(reg_bank, bank);
}

std::uint8_t IcHausMu::changeSdadMode(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  // The limits keep each value inside its field and b above c, so the length b - c + 1 lies
  // between 2 and 38 bits.
  if (a > 2 || c > 15 || c >= b || b < 13 || b > 37) return BAD_ARGUMENT;
  std::uint8_t s = writeIcMuRegister(36, static_cast<std::uint8_t>(a * 16));
  if (s != OK) return s;
  s = writeIcMuRegister(34, c);
  if (s != OK) return s;
  // Rounds the bit length up to whole bytes: b = 13 and c = 0 make 14 bits, hence 2 bytes. The
  // largest length, 38 bits, needs 5 bytes and fits the buffer.
  m_sdad_bytes = static_cast<std::uint8_t>(((b - c + 1) + 7) / 8);
  // The narrowing cast keeps the negated length modulo 8 in the top three bits, which is the
  // number of bits that fill up the last byte. For 14 bits, -14 modulo 8 is 2, giving 0x40.
  s = writeIcMuRegister(35, static_cast<std::uint8_t>((c - b - 1) * 32));
  if (s != OK) return s;
  return writeIcMuRegister(33, static_cast<std::uint8_t>(b - 13));
}

std::uint8_t IcHausMu::_readSdad(std::uint32_t n, std::uint8_t*& cursor) const {
  // The buffer holds the opcode and at most 7 data bytes.
  if (n > 7) n = 7;
  // On success `cursor` points into the shared buffer just behind the opcode, so it is valid only
  // until the next transfer.
  m_buffer[0] = op_sdad;
  for (std::uint32_t i = 1; i <= n; ++i) m_buffer[i] = 0;
  transfer(n + 1);
  if (m_buffer[0] != op_sdad) return NO_ECHO;
  cursor = m_buffer.data() + 1;
  return OK;
}

std::uint8_t IcHausMu::readPos(std::uint16_t& out) const {
  std::uint8_t* p = nullptr;
  const std::uint8_t s = _readSdad(m_sdad_bytes, p);
  if (s != OK) return s;
  // Big-endian: the first byte received is the upper half.
  out = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  return OK;
}

std::uint8_t IcHausMu::readRawData(std::uint16_t& a, std::uint16_t& b) const {
  std::uint8_t* p = nullptr;
  const std::uint8_t s = _readSdad(m_sdad_bytes, p);
  if (s != OK) return s;
  _rawDataFromBytes(p, a, b);
  return OK;
}

void IcHausMu::_rawDataFromBytes(const std::uint8_t* p, std::uint16_t& a, std::uint16_t& b) noexcept {
  // The four bytes start with two packed 14-bit values, b first. b takes p[0] and the upper six
  // bits of p[1]; a takes the lower two bits of p[1], all of p[2] and the upper four bits of p[3].
  // The bytes 00 05 00 10 give b = 1 and a = 0x1001.
  b = static_cast<std::uint16_t>(((p[0] << 8) | p[1]) >> 2);
  a = static_cast<std::uint16_t>((((std::uint32_t(p[1]) << 16) | (p[2] << 8) | p[3]) >> 4) & 0x3FFF);
}

std::uint8_t IcHausMu::readErrorStatus(std::uint16_t& w) const {
  if (m_status != OK) return m_status;
  std::uint8_t high = 0, low = 0;
  readIcMuRegister(reg_error_high, high);
  const std::uint8_t s = readIcMuRegister(reg_error_low, low);
  // Register 87 forms the upper byte: 0x01 and 0x20 give 0x0120.
  w = static_cast<std::uint16_t>((high << 8) | low);
  return s;
}

std::uint8_t IcHausMu::_readSdadStatus(std::uint8_t& out) const {
  m_buffer[0] = op_sdad_status;
  m_buffer[1] = 0;
  transfer(2);
  if (m_buffer[0] != op_sdad_status) return NO_ECHO;
  out = m_buffer[1];
  return OK;
}

std::uint8_t IcHausMu::readSdadStatus() const {
  std::uint8_t v = 0;
  const std::uint8_t s = _readSdadStatus(v);
  if (s != OK) return s;
  // The comparison is exact: another bit set beside 0x80 also gives FAIL.
  return v == 0x80 ? OK : FAIL;
}

}  // namespace icmu
