// A program built with the libraries that ends with a hub at work: a gateway bench with two
// actuators, a hub, a client on node 2 with a fast state feed and state polling, a speed
// command, some time on the clock, then the end named by its first argument:
//   global       hub and client in globals, main returns
//   leaked       hub and client never deleted, main returns
//   exit         std::exit(0) in main, hub and client in main's locals
//   exit_sleep   std::exit(0) on another thread while main sleeps on the hub's clock
//   exit_pull    std::exit(0) on another thread while main pulls states in a loop (that goes
//                on through the errors the end brings)
//   exit_callback std::exit(0) in the client's fault callback, on the hub's read thread, hub
//                and client in globals, the hub's auto-connect on (no polling: the feed's
//                states reach the callback), main sleeping on the hub's clock
// Its second argument is the bench's track_real_time (true or false). Only public headers.
#include <ZelkClient.hpp>
#include <ZelkSerialHub.hpp>
#include <mock_port_names.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::shared_ptr<zelk::ZelkSerialHub> g_hub;
std::unique_ptr<zelk::ZelkClient> g_client;
// The leaked ones: never deleted, in plain pointers (no destructor ever runs) that LeakSanitizer
// sees, so that it does not report the leak the program means.
std::shared_ptr<zelk::ZelkSerialHub>* g_leaked_hub = nullptr;
zelk::ZelkClient* g_leaked_client = nullptr;

// A loaded machine (or a sanitizer) may keep a bench from answering in time, in real time or
// past the read loop's wall-clock guard: a step of the start that failed is made again. The
// start is not what this program tries.
template <class F>
auto again_until_done(F&& step) {
    for (int i = 0;; ++i) {
        try {
            return step();
        } catch (const std::exception&) {
            if (i == 30) throw;
        }
    }
}

// Starts the bench's work on `hub` with `client` (both made by the caller, as its way keeps them).
// With polling on, the polling thread decodes the states and the feed's are dropped: without
// it, the read thread decodes them and runs the fault callback with each.
void start_work(zelk::ZelkSerialHub& hub, zelk::ZelkClient& client, bool polling = true) {
    again_until_done([&] {
        if (!hub.connect()) throw std::runtime_error("the hub did not connect");
        return true;
    });
    again_until_done([&] {
        if (!client.connect()) throw std::runtime_error("the client did not connect");
        return true;
    });
    const auto mask = client.get_state_mask();
    again_until_done([&] { return client.configure_state_feed(hertz_t(1000.0f), &mask); });
    const std::chrono::milliseconds poll{5};
    if (polling) hub.activate_state_polling(&poll);
    again_until_done([&] { return client.command_speed(rpm_t(500.0f), 200ms); });
    hub.get_time_source()->sleep_for(100ms);
}

// Another thread ends the process while main is inside a call of the libraries.
void exit_from_another_thread_soon() {
    std::thread([] {
        std::this_thread::sleep_for(50ms);
        std::exit(0);
    }).detach();
}

int run(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s global|leaked|exit|exit_sleep|exit_pull|exit_callback true|false\n", argv[0]);
        return 2;
    }
    const std::string way = argv[1];
    const bool real_time = std::strcmp(argv[2], "true") == 0;
    zelk::register_mock_device("pe=ZELK_GW:gw+ZELK_A_450:a1+ZELK_A_450:a2", real_time, ConnectionType_wrapper_t::USB);

    if (way == "global" || way == "exit_callback") {
        g_hub = std::make_shared<zelk::ZelkSerialHub>("pe");
        g_client = std::make_unique<zelk::ZelkClient>(g_hub, 2);
        if (way == "global") {
            start_work(*g_hub, *g_client);
            return 0;
        }
        // The feed's states reach the fault callback; once armed, the tenth ends the process.
        // The hub and the client end on that read thread then (static destruction).
        static std::atomic<bool> armed{false};
        static std::atomic<int> calls{0};
        g_client->set_on_fault_callback([](zelk::FaultType_wrapper_t::EnumType) {
            if (armed && ++calls == 10) std::exit(0);
        });
        start_work(*g_hub, *g_client, false);
        // A loop of the callback's own hub besides its read thread.
        g_hub->set_auto_connect(true);
        armed = true;
        // On its own owner of the clock: the exit destroys the globals while this thread runs.
        const auto clock = g_hub->get_time_source();
        for (;;) clock->sleep_for(1ms);
    }
    if (way == "leaked") {
        g_leaked_hub = new std::shared_ptr<zelk::ZelkSerialHub>(std::make_shared<zelk::ZelkSerialHub>("pe"));
        g_leaked_client = new zelk::ZelkClient(*g_leaked_hub, 2);
        start_work(**g_leaked_hub, *g_leaked_client);
        return 0;
    }
    auto hub = std::make_shared<zelk::ZelkSerialHub>("pe");
    zelk::ZelkClient client(hub, 2);
    start_work(*hub, client);
    if (way == "exit") std::exit(0);
    if (way == "exit_sleep") {
        exit_from_another_thread_soon();
        for (;;) hub->get_time_source()->sleep_for(1ms);
    }
    if (way == "exit_pull") {
        exit_from_another_thread_soon();
        // As a program that keeps polling whatever happens: once the process ends, the link
        // is closed and every call raises.
        for (;;) {
            try {
                client.pull_state(nullptr);
            } catch (const std::exception&) {
            }
        }
    }
    std::fprintf(stderr, "unknown way of ending: %s\n", way.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the bench did not start: %s\n", e.what());
        return 3;
    }
}
