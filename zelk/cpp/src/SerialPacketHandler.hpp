#pragma once
// The host's threaded packet handler over a serial byte link (a tty or a mock port):
// connecting with a version check, scanning the listed ports, ASCII commands.
#include "MockSerialPort.hpp"
#include "SerialConnWrapper.hpp"

#include <zelk_comm/packet_handler_async.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// Ports that may carry a device: STLink and "n/a" ids dropped, the upper-cased hardware id
// must contain `filter` (when not empty); registered mock ports always appended.
std::vector<PortInfo> listSerialPorts(std::string_view filter);

class SerialPacketHandler : public AsyncPacketHandler {
public:
    struct port_info_t {
        std::string port;
        std::string version;
        bool found = false;
    };

    SerialPacketHandler(uint8_t wrap_id, receive_fn on_receive);
    ~SerialPacketHandler() override;
    SerialPacketHandler(const SerialPacketHandler&) = delete;
    SerialPacketHandler& operator=(const SerialPacketHandler&) = delete;

    using AsyncPacketHandler::connect;
    bool connect(std::string_view port);

    bool connect_with_version_check(std::string_view port, std::string_view version_prefix, bool throw_on_failure);
    bool connect_with_version_check(std::string_view version_prefix);
    const std::vector<port_info_t>& scan_zelk_serial(bool force);

    bool is_serial_connected() const;
    bool is_connected() const override;

    void set_port_name(std::string name);
    const std::string& get_port_name() const { return port_name; }
    std::string get_connected_version() const;
    const std::vector<port_info_t>& get_latest_serial_scan() const { return latest_serial_scan; }
    void set_usb_vendor_id(std::string_view filter) { usb_vendor_id = std::string(filter); }

    virtual std::string_view get_app_version_prefix() const { return {}; }
    virtual std::string pull_version(std::chrono::milliseconds timeout);
    std::string pull_version() { return pull_version(default_reply_timeout); }

    std::vector<std::string> send_ascii_command(std::string_view text, std::chrono::milliseconds timeout,
                                                uint8_t packet_id, int node);
    std::vector<std::string> pop_ascii_command_replies(int reply_id);

    void process_background_thread_exception() override;

    // The link, for tests and tools that need its type.
    SerialConnInterface& get_connection() { return *connection; }

protected:
    bool connect_impl() override;
    void disconnect_impl() override;
    bool read_once_impl(std::vector<std::byte>& out) override;
    bool do_read() const override;
    bool run_in_loop_allowed() const override { return connected; }
    void send_impl(const std::byte* data, size_t size) override;
    // Ends the read loop's idle wait when bytes arrive on the link.
    void wait_for_input(const TimeSourceInterface& source, time_point until,
                        const std::function<bool()>& stop) override;
    std::shared_ptr<const TimeSourceInterface> port_bench() const override;
    bool on_simulated_link() const override;

private:
    uint8_t wrap_id;
    std::atomic<bool> connected{false};
    std::string port_name;
    // Cleared by the read thread when it loses the link while any thread may read it.
    mutable app_utils::mutex version_mutex{app_utils::lock_rank::leaf};
    std::string connected_version;
    void set_connected_version(std::string version);
    std::vector<port_info_t> latest_serial_scan;
    std::unique_ptr<SerialConnInterface> connection;
    std::string usb_vendor_id;
    // Set while the handler waits on a simulated device's clock.
    std::atomic<bool> on_device_clock{false};
};

}  // namespace zelk
