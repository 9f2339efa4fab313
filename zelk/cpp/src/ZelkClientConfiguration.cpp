// ZelkClient: moving configurations between host and actuator, the local copies with their
// stale masks, the editor configuration and configuration files.
#include "ZelkClient.hpp"

#include "ZelkClientInternal.hpp"

#include <app_utils/paths.hpp>
#include <app_utils/serial_buffer.hpp>
#include <zelk_comm/buffer.hpp>
#include <zelk_mc/configuration_utils.hpp>

#include <ctime>
#include <filesystem>
#include <sstream>

namespace zelk {

using namespace std::chrono_literals;
using ID = ZelkPacketID_wrapper_t;

template <class T, class Mask>
void pull_object(ZelkClient& client, ZelkPacketID_wrapper_t::EnumType id, std::chrono::milliseconds timeout,
                 T& object, const Mask& mask, const bool* stored) {
    std::vector<std::byte> request{static_cast<std::byte>(id)};
    if (stored) request.push_back(static_cast<std::byte>(*stored ? 1 : 0));
    if (mask.any()) {
        const std::size_t n = (mask.size() + 7) / 8;
        request.push_back(static_cast<std::byte>(n));
        const std::size_t at = request.size();
        request.resize(at + n);
        app_utils::serial::to_bytes(request.data() + at, mask);
    }
    const auto reply = client.send_bytes_wait_reply(request, timeout);
    if (reply.empty()) return;
    reflexio::from_bytes(std::span<const std::byte>(reply).subspan(1), object, mask);
}

template void pull_object<zelk_mc_conf_t, ZelkClient::conf_mask_t>(ZelkClient&, ZelkPacketID_wrapper_t::EnumType,
                                                                   std::chrono::milliseconds, zelk_mc_conf_t&,
                                                                   const ZelkClient::conf_mask_t&, const bool*);

namespace {

constexpr auto conf_timeout = 200ms;

const ZelkClient::conf_mask_t& all_members() {
    static const ZelkClient::conf_mask_t none_excluded;
    return none_excluded;
}

const char* not_loaded_text() { return "on-board configuration has not been loaded"; }

}  // namespace

void ZelkClient::load_editor_config(std::string_view path) { load_from_file(path, editor_conf); }

bool ZelkClient::has_stale_mc_configuration(bool stored, const conf_mask_t& mask) const {
    return (stale[stored] & ~mask).any();
}

void ZelkClient::pull_configuration(zelk_mc_conf_t& conf, bool stored, const conf_mask_t& mask) {
    (void)request_node();
    // Before the feed's pause, which would suspend polling for good if the request were refused
    // inside it.
    hub.refuse_request_at_pause();
    FeedOffContext feed_off(*this);
    pull_object(*this, ID::GetZelkConf, conf_timeout, conf, mask, &stored);
    stale[stored] &= mask;
}

zelk_mc_conf_t ZelkClient::pull_configuration(bool stored, const conf_mask_t& mask) {
    zelk_mc_conf_t conf{};
    pull_configuration(conf, stored, mask);
    return conf;
}

void ZelkClient::pull_zelk_configuration(bool stored, const conf_mask_t& mask) {
    if (!onboard[stored]) onboard[stored] = std::make_shared<zelk_mc_conf_t>();
    std::string partial;
    try {
        pull_configuration(*onboard[stored], stored, mask);
    } catch (const reflexio::PartialDeserializationException& e) {
        partial = e.what();
    }
    stale[stored] &= mask;
    if (!partial.empty())
        ZELK_THROW("configuration was only partially deserialized - that can be resolved with an actuator software "
                   "update.",
                   "\nDetails:", partial);
}

bool ZelkClient::runs_with_id(uint8_t id) {
    const auto index = conf_index::can_bus_id();
    if (onboard[0] && !stale[0].test(index)) return onboard[0]->can_bus_id == id;
    const auto reply =
        send_bytes_wait_reply(make_buffer(false, ID::PullSingleParam, false, static_cast<uint8_t>(index)), 100ms);
    if (reply.size() < 2) ZELK_THROW("the actuator's answer holds no can_bus_id:", reply);
    return std::to_integer<uint8_t>(reply[1]) == id;
}

bool ZelkClient::push_configuration(const zelk_mc_conf_t& conf, bool store_it, const conf_mask_t& mask) {
    const uint8_t old_id = request_node();
    const bool sends_id = !mask.test(conf_index::can_bus_id());
    const uint8_t new_id = conf.can_bus_id;
    // Before the node-id lock: a wait for the resume must not hold it.
    hub.refuse_request_at_pause();
    // An id is judged, sent and followed under the hub's node-id lock: no scan, re-id or new
    // client comes between the check and the move.
    std::unique_lock<AsyncPacketHandler::connect_mutex_t> ids;
    const bool moves = sends_id && new_id != old_id;
    if (sends_id) {
        ids = hub.lock_node_ids();
        // Through a gateway the node is addressed by the id it holds. On its own link the
        // client's node id says nothing of it (255 until a push gives it one), and there is no
        // bus to clash with: only an id no node may be given needs the actuator's own known,
        // which it may keep.
        bool takes_new = moves;
        if (!wrapped() && !ZelkSerialHub::is_node_id(new_id)) takes_new = !runs_with_id(new_id);
        // A push must not make what push_node_id refuses (two nodes on one id, which both take
        // every command for it).
        hub.check_new_node_id(new_id, takes_new, moves);
    }

    FeedOffContext feed_off(*this);
    stale[store_it] |= ~mask;
    auto payload = app_utils::serial::make_buffer(ID::SetZelkConf, store_it,
                                                  reflexio::reflexio_view<const zelk_mc_conf_t>(conf, mask));
    // The whole-record form carries one byte more than its members.
    if (mask.none()) payload.push_back(std::byte{0});
    if (!sends_id) return send_bytes_wait_ok(payload, conf_timeout);

    // The actuator answers from its new id when it takes the configuration, from the id it
    // keeps when it refuses it.
    const int reply_id = make_reply_id(new_id, ID::SetZelkConf);
    const int kept_id = make_reply_id(old_id, ID::SetZelkConf);
    bool from_kept = false;
    const auto reply = static_cast<AsyncPacketHandler&>(hub).send_bytes_wait_either_reply(
        envelope(payload), reply_id, kept_id, conf_timeout, from_kept);
    // Taken only from the new id: the one it keeps says it refused.
    const bool ok = !from_kept && reply.size() >= 2 && reply[1] == std::byte{0};
    if (ok && moves) {
        // As after a re-id: the scan list and the client's registration follow the node.
        hub.node_id_changed(old_id, new_id);
        if (get_node_id() != new_id) set_node_id(new_id);
    }
    return ok;
}

bool ZelkClient::push_zelk_configuration(bool store_it) {
    if (!onboard[store_it]) ZELK_THROW(not_loaded_text());
    return push_configuration(*onboard[store_it], store_it, all_members());
}

bool ZelkClient::push_editor_configuration(bool store_it) {
    return push_configuration(editor_conf, store_it, all_members());
}

void ZelkClient::rebase_editor_configuration(bool stored, const conf_mask_t& mask) {
    if (!onboard[stored]) ZELK_THROW(not_loaded_text());
    const auto members = zelk_mc_conf_t::members();
    for (std::size_t i = 0; i < members.size(); ++i)
        if (!mask.test(i)) members[i]->copy_value(&editor_conf, onboard[stored].get());
}

bool ZelkClient::persist_zelk_local_configuration() {
    return send_bytes_wait_ok(make_buffer(false, ID::SetZelkConf, uint8_t{1}), 100ms);
}

bool ZelkClient::clear_configuration() {
    (void)request_node();
    invalidate_config_params(true);
    return send_bytes_wait_ok(make_buffer(false, ID::ClearConf), 2000ms);
}

// ------------------------------------------------------------------ shortcuts

std::tuple<float, hertz_t, second_t> ZelkClient::pull_speed_pid() {
    const auto conf = pull_configuration(
        false, zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::speed_kp, &zelk_mc_conf_t::speed_ki,
                                              &zelk_mc_conf_t::speed_kd));
    return {conf.speed_kp, conf.speed_ki, conf.speed_kd};
}

std::tuple<float, hertz_t, second_t> ZelkClient::pull_position_pid() {
    const auto conf = pull_configuration(
        false, zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::position_kp, &zelk_mc_conf_t::position_ki,
                                              &zelk_mc_conf_t::position_kd));
    return {conf.position_kp, conf.position_ki, conf.position_kd};
}

bool ZelkClient::push_speed_pid(float kp, hertz_t ki, second_t kd) {
    ZELK_CLIENT_LOG(kp, ki, kd);
    zelk_mc_conf_t conf{};
    conf.speed_kp = kp;
    conf.speed_ki = ki;
    conf.speed_kd = kd;
    return push_configuration(conf, false,
                              zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::speed_kp, &zelk_mc_conf_t::speed_ki,
                                                             &zelk_mc_conf_t::speed_kd));
}

bool ZelkClient::push_position_pid(float kp, hertz_t ki, second_t kd) {
    ZELK_CLIENT_LOG(kp, ki, kd);
    zelk_mc_conf_t conf{};
    conf.position_kp = kp;
    conf.position_ki = ki;
    conf.position_kd = kd;
    return push_configuration(conf, false,
                              zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::position_kp,
                                                             &zelk_mc_conf_t::position_ki,
                                                             &zelk_mc_conf_t::position_kd));
}

ampere_t ZelkClient::pull_max_current() {
    return pull_configuration(false, zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::phase_current_max))
        .phase_current_max;
}

ampere_t ZelkClient::pull_max_supply_current() {
    return pull_configuration(false, zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::supply_current_max))
        .supply_current_max;
}

bool ZelkClient::push_max_current(ampere_t current) {
    ZELK_CLIENT_LOG(current);
    zelk_mc_conf_t conf{};
    conf.phase_current_max = current;
    return push_configuration(conf, false, zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::phase_current_max));
}

bool ZelkClient::push_max_supply_current(ampere_t current) {
    ZELK_CLIENT_LOG(current);
    zelk_mc_conf_t conf{};
    conf.supply_current_max = current;
    return push_configuration(conf, false, zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::supply_current_max));
}

// ------------------------------------------------------------------ files

std::string ZelkClient::save_config(const reflexio::reflexio_view<const zelk_mc_conf_t>& view,
                                    std::string_view path) const {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(hub.time_now());
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);

    app_utils::refuse_nul(path, "configuration file path");
    std::string file(path);
    if (!(path.size() > 4 && path.ends_with(".yaml"))) file += std::string(".") + stamp + ".yaml";

    std::ostringstream text;
    text << "# " << stamp << "\n# " << connected_version << "\n";
    reflexio::to_yaml(*view.object, text, view.mask);
    using outcome = app_utils::file_access_t::outcome;
    const auto written = app_utils::write_regular_file(file, text.str());
    if (written.result == outcome::not_regular)
        ZELK_THROW("cannot create the configuration file", file + ":", "is", std::string(written.kind) + ",",
                   "not a regular file");
    if (written.result == outcome::cannot_open) ZELK_THROW("cannot create the configuration file", file);
    if (written.result != outcome::done) ZELK_THROW("cannot write the configuration file", file);
    if (get_verbose()) {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(file, ec);
        app_utils::BlockIndent(app_utils::make_string("saved config to:", ec ? file : absolute.string()), false);
    }
    return file;
}

}  // namespace zelk
