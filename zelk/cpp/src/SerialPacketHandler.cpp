#include "SerialPacketHandler.hpp"

#include <serial/list_ports.hpp>

#include <app_utils/block_indent.hpp>
#include <app_utils/cancel.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>
#include <app_utils/paths.hpp>
#include <app_utils/string_utils.hpp>
#include <host_clock/turn_table.hpp>


#define SERIAL_FN ::app_utils::parsePrettyFunction(__PRETTY_FUNCTION__)

namespace zelk {

namespace {

void log_line(const std::string& line) { app_utils::BlockIndent(line, false); }

}  // namespace

std::vector<PortInfo> listSerialPorts(std::string_view filter) {
    std::vector<PortInfo> ports;
    for (const auto& p : serial::list_ports()) {
        if (app_utils::strutils::contains(p.description, "STLink")) continue;
        if (app_utils::strutils::contains(p.hardware_id, "n/a")) continue;
        if (!filter.empty() && !app_utils::strutils::contains(app_utils::strutils::toUpper(p.hardware_id), filter))
            continue;
        ports.push_back({p.port, p.description, p.hardware_id});
    }
    inject_mock_ports(ports);
    return ports;
}

SerialPacketHandler::SerialPacketHandler(uint8_t wrap_id_, receive_fn on_receive)
    : AsyncPacketHandler(std::move(on_receive)), wrap_id(wrap_id_), connection(std::make_unique<SerialConnWrapper>()) {
    connection->setTimeout(0, 50);
}

SerialPacketHandler::~SerialPacketHandler() {
    app_utils::lock_order::ends_outside_locks("a packet handler ends");
    retire_from_process_end();
    // The loops use this object: they are joined whoever destroys it.
    const app_utils::cancel::shield to_the_end;
    disconnect(true);
}

bool SerialPacketHandler::connect(std::string_view port) {
    // Refused as the connect itself would be, before the name changes.
    app_utils::refuse_nul(port, "port name");
    refuse_stopping_own_loop();
    {
        auto lock = get_connect_lock(false);
        port_name = std::string(port);
    }
    return AsyncPacketHandler::connect();
}

bool SerialPacketHandler::is_serial_connected() const { return connection && connection->isOpen(); }
bool SerialPacketHandler::is_connected() const { return is_serial_connected() && connected; }
bool SerialPacketHandler::do_read() const { return is_serial_connected(); }

void SerialPacketHandler::set_port_name(std::string name) {
    app_utils::refuse_nul(name, "port name");
    auto lock = get_connect_lock(false);
    if (is_connected()) ZELK_THROW("disconnect before changing port name");
    port_name = std::move(name);
}

std::string SerialPacketHandler::pull_version(std::chrono::milliseconds) { return {}; }

std::shared_ptr<const TimeSourceInterface> SerialPacketHandler::port_bench() const {
    // The port's name changes only under the connect lock (auto-connect's loop reads it too).
    auto lock = get_connect_lock(false);
    return mock_port_clock(port_name);
}

bool SerialPacketHandler::on_simulated_link() const {
    const auto* wrapper = dynamic_cast<const SerialConnWrapper*>(connection.get());
    if (wrapper && wrapper->has_sim_link()) return true;
    // Closed (or never opened): the port it would open. The name changes under the connect
    // lock; with a connect under way on another thread, the link is taken for a bench's.
    auto lock = get_connect_lock(true);
    if (!lock.owns_lock()) return true;
    return is_mock_port(port_name);
}

bool SerialPacketHandler::connect_impl() {
    if (is_connected()) disconnect(true);
    const std::string prefix(get_app_version_prefix());
    if (!port_name.empty()) {
        if (!connect_with_version_check(port_name, prefix, true)) {
            auto message = app_utils::make_string("No", prefix, "device found on", port_name, "at", time_since_start());
            port_name.clear();
            ZELK_THROW(message);
        }
    } else if (!connect_with_version_check(prefix)) {
        return false;
    }
    connected = true;
    return true;
}

std::string SerialPacketHandler::get_connected_version() const {
    app_utils::lock_guard lock(version_mutex);
    return connected_version;
}

void SerialPacketHandler::set_connected_version(std::string version) {
    app_utils::lock_guard lock(version_mutex);
    connected_version = std::move(version);
}

void SerialPacketHandler::disconnect_impl() {
    connected = false;
    set_connected_version({});
    {
        // A frame that another thread is writing goes out whole first: cut after its header,
        // it would swallow the next link's first request at the device.
        app_utils::lock_guard sending(send_mutex);
        if (connection->isOpen()) connection->close();
    }
    // A real port opened later must not time out on this device's clock, nor keep it alive.
    if (on_device_clock.exchange(false)) set_time_source(std::make_shared<const TimeSource>());
}

bool SerialPacketHandler::connect_with_version_check(std::string_view port, std::string_view version_prefix,
                                                     bool throw_on_failure) {
    app_utils::refuse_nul(port, "port name");
    port_name = std::string(port);
    const std::string prefix(version_prefix);
    try {
        // The read thread, polling and heartbeat stop before the link they use is closed.
        if (connection->isOpen()) disconnect(false);
        connection->setPort(port_name);
        try {
            connection->open();
        } catch (const NewTimeSourceException& e) {
            // The clock shares the device's ownership: it lives as long as the handler uses it.
            set_time_source(std::shared_ptr<const TimeSourceInterface>(e.sim, &e.sim->device_clock()));
            on_device_clock = true;
        }
        start_background_thread_if_needed(true);
        std::string version;
        if (prefix.empty()) {
            version = "<skipped version check>";
        } else {
            version = pull_version(std::chrono::milliseconds(200));
            bool accepted = false;
            for (auto piece : app_utils::strutils::split('|', prefix, true))
                if (!piece.empty() && version.starts_with(piece)) accepted = true;
            if (!accepted) {
                disconnect(false);
                if (get_verbose()) log_line(app_utils::make_string(SERIAL_FN, port_name, "has no", prefix, ":", version));
                return false;
            }
            set_connected_version(version);
        }
        if (get_verbose()) log_line(app_utils::make_string(SERIAL_FN, version, "connected successfully to", port_name));
        if (latest_serial_scan.empty()) latest_serial_scan.push_back({port_name, version, true});
        return true;
    } catch (const TimeoutException&) {
        disconnect(false);
        auto message = app_utils::make_string(port_name, "has no", prefix, "(timed-out)");
        if (get_verbose()) log_line(app_utils::make_string(SERIAL_FN, message));
        if (throw_on_failure) ZELK_THROW(message);
        return false;
    } catch (const serial::IOException& e) {
        // The port failed (it may have hung up while the device was asked its version).
        disconnect(false);
        auto message = app_utils::make_string(port_name, ": ", app_utils::strutils::lastLine(e.what()));
        if (get_verbose()) log_line(app_utils::make_string(SERIAL_FN, message));
        // Still an I/O failure of the port, so that a script can tell it from other errors.
        if (throw_on_failure) throw serial::IOException(std::move(message));
        return false;
    } catch (const app_utils::cancel::cancelled&) {
        // The caller gave up during the check, or the bench stands paused: no half-opened
        // link stays behind. Other errors leave the link as they found it.
        disconnect(false);
        throw;
    } catch (const BenchPausedException&) {
        disconnect(false);
        throw;
    }
}

bool SerialPacketHandler::connect_with_version_check(std::string_view version_prefix) {
    for (const auto& p : listSerialPorts(usb_vendor_id))
        if (connect_with_version_check(p.port, version_prefix, false)) return true;
    return false;
}

const std::vector<SerialPacketHandler::port_info_t>& SerialPacketHandler::scan_zelk_serial(bool force) {
    const std::string previous = is_connected() ? port_name : std::string{};
    auto lock = get_connect_lock(false);
    const auto ports = listSerialPorts(usb_vendor_id);
    const std::string prefix(get_app_version_prefix());
    std::vector<port_info_t> results;
    for (const auto& p : ports) {
        if (!force) {
            auto cached = std::find_if(latest_serial_scan.begin(), latest_serial_scan.end(),
                                       [&](const port_info_t& e) { return e.port == p.port; });
            if (cached != latest_serial_scan.end()) {
                results.push_back(*cached);
                continue;
            }
        }
        if (is_connected() && p.port == port_name) {
            results.push_back({p.port, get_connected_version(), true});
        } else if (connect_with_version_check(p.port, prefix, false)) {
            results.push_back({p.port, get_connected_version(), true});
            disconnect(false);
        } else if (connect_with_version_check(prefix)) {
            results.push_back({p.port, "unrecognized serial port", false});
            disconnect(false);
        } else {
            results.push_back({p.port, "no Zelk found", false});
        }
    }
    if (!is_connected() && !previous.empty()) connect(previous);
    latest_serial_scan = std::move(results);
    return latest_serial_scan;
}

bool SerialPacketHandler::read_once_impl(std::vector<std::byte>& out) {
    const size_t count = connection->available();
    if (count == 0) return false;
    out.resize(count);
    const size_t got = connection->read(std::span<std::byte>(out));
    out.resize(got);
    return got != 0;
}

void SerialPacketHandler::wait_for_input(const TimeSourceInterface& source, time_point until,
                                         const std::function<bool()>& stop) {
    connection->waitReadable(source, until, stop);
}

void SerialPacketHandler::send_impl(const std::byte* data, size_t size) {
    if (!is_serial_connected()) {
        if (stopped_with_the_benches())
            ZELK_THROW("Client is not connected - please connect first (the bench on mock port", port_name,
                       "was stopped at the interpreter's exit)");
        ZELK_THROW("Client is not connected - please connect first");
    }
    const size_t written = connection->write(std::span<const std::byte>(data, size));
    if (written != size)
        ZELK_THROW("not all bytes written:", written, "vs", size, "for:", std::span<const std::byte>(data, size));
}

std::vector<std::string> SerialPacketHandler::send_ascii_command(std::string_view text,
                                                                 std::chrono::milliseconds timeout, uint8_t packet_id,
                                                                 int node) {
    std::vector<std::byte> packet;
    if (node < 0) {
        packet.push_back(std::byte{packet_id});
    } else {
        packet.push_back(std::byte{wrap_id});
        packet.push_back(static_cast<std::byte>(node & 0xff));
        packet.push_back(std::byte{packet_id});
    }
    for (char c : text) packet.push_back(static_cast<std::byte>(c));
    packet.push_back(std::byte{0});
    std::vector<std::string> lines;
    if (timeout.count() == 0) {
        send_bytes(packet);
        return lines;
    }
    const int reply_id = make_reply_id(static_cast<uint8_t>(node < 0 ? 0 : node), packet_id);
    const auto linger = std::chrono::milliseconds(10);
    send_bytes_wait_reply(
        packet,
        [&](std::vector<std::byte> reply) {
            if (reply.size() > 1) lines.emplace_back(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1);
            // Lines that follow come within the pause. A bench that does not track real time
            // stands while the caller holds its turn: there the pause passes on its clock, in
            // the caller's turn, and the read loop takes them meanwhile. Elsewhere on the wall
            // clock (a caller that may give up is asked meanwhile).
            if (const auto source = get_time_source(); turns_of(*source))
                source->sleep_for(linger);
            else
                TimeSource().sleep_for(linger);
            return received_queue_size(reply_id) == 0;
        },
        timeout);
    return lines;
}

std::vector<std::string> SerialPacketHandler::pop_ascii_command_replies(int reply_id) {
    std::vector<std::string> lines;
    std::vector<std::byte> packet;
    while (pop_received_queue(reply_id, packet)) {
        lines.emplace_back(packet.size() > 1 ? std::string(reinterpret_cast<const char*>(packet.data()) + 1,
                                                           packet.size() - 1)
                                             : std::string{});
    }
    return lines;
}

void SerialPacketHandler::process_background_thread_exception() {
    if (std::uncaught_exceptions() != 0) return;
    try {
        AsyncPacketHandler::process_background_thread_exception();
    } catch (const serial::IOException&) {
        // The read thread lost the port and has disconnected already.
    }
}

}  // namespace zelk
