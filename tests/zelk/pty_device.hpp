#pragma once
// A device on the master side of a pseudo-terminal: decodes the frames the host writes to
// the slave and answers them by script, on a thread of its own.
#include "scripted_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace scripted {

class PtyDevice : private zelk::BufferedPacketHandler<512> {
public:
    explicit PtyDevice(Script s) : script(std::move(s)) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
        slave = ::ptsname(master);
        termios raw{};
        ::tcgetattr(master, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(master, TCSANOW, &raw);
        thread = std::jthread([this](std::stop_token st) { loop(st); });
    }
    ~PtyDevice() override {
        thread.request_stop();
        thread.join();
        ::close(master);
    }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    std::string slave;

private:
    void loop(std::stop_token st) {
        std::byte buf[512];
        while (!st.stop_requested()) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            const ssize_t n = ::read(master, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) process_byte(buf[i]);
        }
    }
    void process_impl(const std::byte* data, size_t size) override {
        script.answer(std::span<const std::byte>(data, size), [this](const bytes& p) { send_packet(p.data(), p.size()); });
    }
    void send_impl(const std::byte* data, size_t size) override {
        while (size > 0) {
            const ssize_t n = ::write(master, data, size);
            if (n <= 0) return;
            data += n;
            size -= size_t(n);
        }
    }

    Script script;
    int master = -1;
    std::jthread thread;
};

}  // namespace scripted
