#pragma once
// Byte framing shared by every link: CRC-16/XMODEM, the incremental frame
// decoder and the small interfaces through which bytes and packets meet.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelk {

// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final xor).
uint16_t crc16(const std::byte* data, size_t length);

class DataReceiver {
public:
    virtual ~DataReceiver() = default;
    virtual void process_byte(std::byte b) = 0;
    // A run of bytes at once (a receiver that queues them may take them under one lock).
    virtual void process_bytes(const std::byte* data, size_t size) {
        for (size_t i = 0; i < size; ++i) process_byte(data[i]);
    }
};

class DataSender {
public:
    virtual ~DataSender() = default;
    virtual void send_impl(const std::byte* data, size_t size) = 0;
};

class DataHandler : public DataReceiver, public DataSender {};

class PacketSender {
public:
    virtual ~PacketSender() = default;
    virtual bool send_packet(const std::byte* data, size_t size) = 0;
};

class PacketReceiver {
public:
    virtual ~PacketReceiver() = default;
    virtual void process_impl(const std::byte* data, size_t size) = 0;
};

class PacketProcessor {
public:
    virtual ~PacketProcessor() = default;
    virtual void process_packet(std::span<const std::byte> payload, PacketSender* reply_to) = 0;
};

class PacketHandler : public DataHandler, public PacketSender, public PacketReceiver {
public:
    struct rx_tx_stats_t {
        size_t rx_max_write_pos = 0;
        size_t num_resets_on_timeout = 0;
        size_t num_out_of_space = 0;
        size_t num_tx_packets = 0;
        size_t num_rx_packets = 0;
        size_t invalid_count = 0;
    };
    using printf_fn = int (*)(const char*, ...);

    static constexpr size_t max_frame_payload = 65535;

    ~PacketHandler() override = default;

    void process_byte(std::byte b) override;
    bool send_packet(const std::byte* data, size_t size) override;
    void process_impl(const std::byte*, size_t) override {}
    void send_impl(const std::byte*, size_t) override {}
    virtual void print_status_impl(printf_fn) const {}

    // Frame length for a payload of `size` bytes; 0xFFFFFFFF when it cannot be framed.
    static uint32_t packet_size(size_t size);

    // Examines the bytes at `data`: frame length (>0) with data/size rewritten to the
    // payload, -1 when no valid frame starts there, -2 when more bytes are needed.
    int try_decode_packet(const std::byte*& data, size_t& size);

    void clear_rx_buffer();
    void rx_timeout_tick();
    void print_status(printf_fn fn) const;

    const rx_tx_stats_t& get_rx_tx_stats() const { return stats; }
    void reset_rx_tx_stats() { stats = rx_tx_stats_t{}; }

protected:
    // Frames and sends one payload without counting it; false for an unsendable size.
    bool send_frame(const std::byte* data, size_t size);

    PacketHandler(std::byte* buffer, size_t capacity, size_t max_payload, uint16_t timeout_reload)
        : rx_buffer_capacity(capacity), max_payload_size(max_payload), rx_buffer(buffer),
          rx_timeout_reload(timeout_reload), rx_timeout_count(timeout_reload) {}
    PacketHandler(const PacketHandler&) = delete;
    PacketHandler& operator=(const PacketHandler&) = delete;

    size_t rx_buffer_capacity;
    size_t max_payload_size;
    std::byte* rx_buffer;
    uint16_t rx_timeout_reload;
    uint16_t rx_timeout_count;
    size_t rx_read_pos = 0;
    size_t rx_write_pos = 0;
    size_t rx_bytes_needed = 0;
    rx_tx_stats_t stats;
};

// Packet handler owning a receive buffer for payloads of up to N bytes.
template <size_t N>
class BufferedPacketHandler : public PacketHandler {
public:
    static constexpr size_t buffer_size = N + 6;  // longest long-form frame of an N-byte payload
    BufferedPacketHandler() : PacketHandler(nullptr, buffer_size, N, 1000) { rx_buffer = buffer.data(); }

protected:
    std::array<std::byte, buffer_size> buffer{};
};

}  // namespace zelk
