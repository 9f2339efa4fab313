#pragma once
// A device on the master side of a pseudo-terminal: decodes the frames the host writes to
// the slave and answers them by script, on a thread of its own. With `hang_up_on` it closes
// its side instead of answering that packet id, as an unplugged device does.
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
    explicit PtyDevice(Script s, int hang_up_on_ = -1) : script(std::move(s)), hang_up_on(hang_up_on_) {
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
        if (master >= 0) ::close(master);
    }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    std::string slave;

private:
    void loop(std::stop_token st) {
        std::byte buf[512];
        while (!st.stop_requested() && master >= 0) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            const ssize_t n = ::read(master, buf, sizeof buf);
            for (ssize_t i = 0; i < n && master >= 0; ++i) process_byte(buf[i]);
        }
    }
    void process_impl(const std::byte* data, size_t size) override {
        if (size > 0 && std::to_integer<int>(data[0]) == hang_up_on) {
            ::close(master);
            master = -1;
            return;
        }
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
    int hang_up_on;
    int master = -1;
    std::jthread thread;
};

}  // namespace scripted
