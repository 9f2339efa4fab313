// The actuator client's configuration transfer against a scripted actuator: pull and push
// forms, stale masks, partial replies, node id moves and configuration files.
#include "../zelk_comm/loopback.hpp"
#include "client_bench.hpp"
#include "file_kinds.hpp"
#include "thrown_text.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <sys/stat.h>

using namespace std::chrono_literals;
using namespace client_bench;
using zelk::ZelkClient;
using zelk::zelk_mc_conf_t;
namespace fs = std::filesystem;

namespace {

// Checks how a client transfers actuator settings by comparing the exact bytes it sends, the
// results or errors it gives back and the stale masks it keeps. A typical test scripts the
// actuator, starts a direct link or a gateway and connects a client; it then takes mark(), so that
// requests() yields just what the call under test sent and not the connect traffic. A boolean
// argument picks one of two copies, false for the running one and true for the stored one.
// ConfigFiles reuses this setup and adds a scratch directory and a fixed time zone for saving and
// loading YAML.
class Configuration : public Bench {
protected:
    // The same mask must go to both calls, because the selected members decide the buffer's size
    // as well as what is written into it.
    bytes conf_bytes(const zelk_mc_conf_t& conf, const ZelkClient::conf_mask_t& mask = {}) {
        bytes out(zelk_mc_conf_t::get_serial_size(mask));
        reflexio::to_bytes(std::span(out), conf, mask);
        return out;
    }
    // A default mask selects the whole configuration: a pull with it leaves no member stale.
    const ZelkClient::conf_mask_t all{};
};

TEST_F(Configuration, WholePullAsksWithoutMaskAndClearsTheStaleMask) {
    actuator.conf.speed_kp = 0.25f;
    actuator.conf.can_bus_id = 2;
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    EXPECT_TRUE(c.get_stale_mc_configuration_mask(false).all());
    EXPECT_FALSE(c.did_load_zelk_configuration(false));
    const auto at = mark();
    c.pull_zelk_configuration(false, all);
    // 14 is the request and 0 picks the running copy. A pull of chosen members would go on with a
    // length byte and a mask.
    EXPECT_EQ(requests(at), std::vector<bytes>{hex({14, 0})});
    EXPECT_TRUE(c.get_stale_mc_configuration_mask(false).none());
    // Each copy has its own stale mask, so pulling the running copy says nothing about the stored
    // one.
    EXPECT_TRUE(c.get_stale_mc_configuration_mask(true).all());
    ASSERT_TRUE(c.did_load_zelk_configuration(false));
    EXPECT_EQ(*c.zelk_configuration(false), actuator.conf);
}

TEST_F(Configuration, ShortcutsSendOneMemberMasks) {
    actuator.conf.phase_current_max = ampere_t(12.5f);
    actuator.conf.speed_kp = 0.3f;
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    auto at = mark();
    EXPECT_EQ(static_cast<float>(c.pull_max_current()), 12.5f);
    // The mask takes 17 bytes and marks a requested member by a cleared bit: 0xEF is 1110 1111, so
    // bit 4 is the one asked for. The bits in use are 8 + 15 * 8 + 1 = 129, which is why the last
    // byte is 0x01.
    bytes expected = hex({14, 0, 17, 0xEF});
    expected.insert(expected.end(), 15, std::byte{0xFF});
    expected.push_back(std::byte{0x01});
    EXPECT_EQ(requests(at), std::vector<bytes>{expected});
    EXPECT_FALSE(c.get_stale_mc_configuration_mask(false).test(4));
    EXPECT_TRUE(c.get_stale_mc_configuration_mask(false).test(5));

    EXPECT_EQ(std::get<0>(c.pull_speed_pid()), 0.3f);
    at = mark();
    EXPECT_TRUE(c.push_max_supply_current(ampere_t(7.0f)));
    const auto pushed = requests(at);
    ASSERT_EQ(pushed.size(), 1u);
    // A push of one member is the three-byte head, the 17 mask bytes and the value. The resize
    // makes room for the mask at offset 3, and the float brings the packet to 3 + 17 + 4 = 24
    // bytes.
    bytes push = hex({13, 0, 17});
    const auto mask = zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::supply_current_max);
    push.resize(push.size() + 17);
    app_utils::serial::to_bytes(push.data() + 3, mask);
    push = cat(push, make(7.0f));
    EXPECT_EQ(pushed[0], push);
    // An accepted push does not make the member current; it takes a pull to clear its stale bit.
    EXPECT_TRUE(c.has_stale_mc_configuration(false, mask));
}

TEST_F(Configuration, WholePushCarriesOneByteMore) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    c.editor_configuration().speed_kp = 0.125f;
    const auto at = mark();
    EXPECT_TRUE(c.push_editor_configuration(true));
    // The third byte is the mask length. Here it is 0, so no mask follows and the values of the
    // whole configuration come next, then one closing zero byte.
    bytes expected = cat(hex({13, 1, 0}), conf_bytes(c.editor_configuration()));
    expected.push_back(std::byte{0});
    EXPECT_EQ(requests(at), std::vector<bytes>{expected});
    EXPECT_TRUE(c.get_stale_mc_configuration_mask(true).all());
    EXPECT_TRUE(c.has_stale_mc_configuration(true, all));

    // The byte after the packet id is the actuator's verdict: 0 makes the push return true, and
    // this 1 makes it return false without an exception.
    actuator.on(13, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({13, 1})); });
    EXPECT_FALSE(c.push_editor_configuration(false));
    // Nothing has been pulled in this test, so there is no local copy to push or to rebase from,
    // and both calls throw.
    EXPECT_NE(thrown_text([&] { c.push_zelk_configuration(false); }).find("on-board configuration has not been loaded"),
              std::string::npos);
    EXPECT_NE(thrown_text([&] { c.rebase_editor_configuration(true, all); }).find("on-board configuration has not been loaded"),
              std::string::npos);
}

TEST_F(Configuration, PartialReplyKeepsWhatCameAndSaysSo) {
    actuator.conf.speed_kp = 0.5f;
    actuator.conf.speed_ki = hertz_t(0.75f);
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    const auto three = zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::speed_kp, &zelk_mc_conf_t::speed_ki,
                                                      &zelk_mc_conf_t::speed_kd);
    const auto two = zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::speed_kp, &zelk_mc_conf_t::speed_ki);
    // Answers a request for three members with the values of two, so the reply ends cleanly
    // between two values.
    actuator.on(14, [&](uint8_t, const bytes&, const reply_fn& r) { r(cat(hex({14}), conf_bytes(actuator.conf, two))); });

    // The form that returns the configuration throws on a short reply and leaves the stale mask as
    // it was.
    EXPECT_THROW(c.pull_configuration(false, three), reflexio::PartialDeserializationException);
    EXPECT_TRUE(c.get_stale_mc_configuration_mask(false).test(76));

    const auto text = thrown_text([&] { c.pull_zelk_configuration(false, three); });
    EXPECT_NE(text.find("configuration was only partially deserialized - that can be resolved with an actuator "
                        "software update.\nDetails: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("speed_kd"), std::string::npos);
    ASSERT_TRUE(c.did_load_zelk_configuration(false));
    EXPECT_EQ(c.zelk_configuration(false)->speed_kp, 0.5f);
    EXPECT_EQ(static_cast<float>(c.zelk_configuration(false)->speed_ki), 0.75f);
    // The form that keeps a local copy stores the two values that came and clears the stale bits
    // of all three members, including speed_kd, which never arrived.
    EXPECT_FALSE(c.has_stale_mc_configuration(false, three));

    // A member that runs past the reply leaves the stale mask alone.
    c.invalidate_config_params(false);
    // Two payload bytes end inside a value instead of between two values, and that turns the
    // partial error into the corrupted one.
    actuator.on(14, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({14, 0, 0})); });
    EXPECT_THROW(c.pull_zelk_configuration(false, three), reflexio::CorruptedDeserializationException);
    EXPECT_TRUE(c.has_stale_mc_configuration(false, three));
}

TEST_F(Configuration, ATimedOutFirstPullLeavesADefaultCopy) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    actuator.silence(14);
    EXPECT_THROW(c.pull_zelk_configuration(true, all), zelk::TimeoutException);
    // The local copy exists although no reply came, so did_load_zelk_configuration() alone does
    // not prove that the values are the actuator's. The stale mask tells the difference.
    EXPECT_TRUE(c.did_load_zelk_configuration(true));
    EXPECT_TRUE(c.get_stale_mc_configuration_mask(true).all());
}

TEST_F(Configuration, RebaseCopiesTheIncludedMembersOnly) {
    actuator.conf.speed_kp = 0.5f;
    // This value is pulled as well, so a rebase that ignored its mask would carry 3.0 into the
    // editor and fail the last check.
    actuator.conf.position_kp = 3.0f;
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    c.pull_zelk_configuration(false, all);
    c.rebase_editor_configuration(false, zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::speed_kp));
    EXPECT_EQ(c.editor_configuration().speed_kp, 0.5f);
    EXPECT_EQ(c.editor_configuration().position_kp, zelk_mc_conf_t{}.position_kp);
}

TEST_F(Configuration, PersistAndClear) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    // Clears the stored copy's stale mask first; otherwise the check at the end would hold without
    // either call having done anything.
    c.pull_zelk_configuration(true, all);
    auto at = mark();
    EXPECT_TRUE(c.persist_zelk_local_configuration());
    actuator.on(245, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({245, 1})); });
    EXPECT_FALSE(c.clear_configuration());
    // Persisting is the push head alone, 13 and 1, with no mask length and no values.
    EXPECT_EQ(requests(at), (std::vector<bytes>{hex({13, 1}), hex({245})}));
    EXPECT_TRUE(c.get_stale_mc_configuration_mask(true).all());
}

TEST_F(Configuration, PushedNodeIdMovesTheClientAndItsRouting) {
    start_gateway({3});
    auto& c = client(3);
    ASSERT_TRUE(c.connect());
    // The actuator answers from the id it was given.
    actuator.on(13, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({34, 7, 13, 0})); });
    zelk_mc_conf_t conf{};
    conf.can_bus_id = 7;
    // With can_bus_id as the sole member sent, the other defaults in conf never reach the
    // actuator.
    const auto id_only = zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::can_bus_id);
    EXPECT_TRUE(c.push_configuration(conf, true, id_only));
    EXPECT_EQ(c.get_node_id(), 7);
    EXPECT_TRUE(hub->has_client(7));
    EXPECT_FALSE(hub->has_client(3));
    // As after a re-id, the scan list names the node by its new id.
    ASSERT_EQ(hub->get_scanned_zelk_nodes().size(), 1u);
    EXPECT_EQ(hub->get_scanned_zelk_nodes()[0].id, 7);
    // An unrequested packet from node 7 reaches this client only if incoming routing moved along
    // with the id.
    push_from(7, hex({20, 5, 4}));
    EXPECT_TRUE(eventually([&] { return c.get_current_fault() == zelk::FaultType::OverCurrent; }));

    // Another client on the new id keeps its registration: the push is refused unsent.
    auto& other = client(9);
    // Node 9 already belongs to the other client, so the push must fail before any packet leaves,
    // and both clients keep their ids.
    conf.can_bus_id = 9;
    const auto at = mark();
    EXPECT_NE(thrown_text([&] { c.push_configuration(conf, true, id_only); }).find("A client already exists for node id 9"),
              std::string::npos);
    EXPECT_TRUE(requests(at).empty());
    EXPECT_EQ(other.get_node_id(), 9);
    EXPECT_EQ(c.get_node_id(), 7);
}

TEST_F(Configuration, ANewIdTheActuatorRefusesIsAnsweredFromTheIdItKeeps) {
    start_gateway({3});
    auto& c = client(3);
    ASSERT_TRUE(c.connect());
    // In the gateway envelope 34 is followed by the sender's id: the answer comes from the old id
    // 3, and its last byte 1 is the refusal.
    actuator.on(13, [](uint8_t, const bytes&, const reply_fn& r) { r(hex({34, 3, 13, 1})); });
    zelk_mc_conf_t conf{};
    conf.can_bus_id = 7;
    const auto id_only = zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::can_bus_id);
    // Current after a pull: the refused push marks the member out of date itself.
    c.pull_zelk_configuration(true, id_only);
    ASSERT_FALSE(c.get_stale_mc_configuration_mask(true).test(116));
    // Not a time-out waiting for node 7.
    EXPECT_FALSE(c.push_configuration(conf, true, id_only));
    EXPECT_EQ(c.get_node_id(), 3);
    EXPECT_TRUE(hub->has_client(3));
    EXPECT_EQ(hub->get_scanned_zelk_nodes().at(0).id, 3);
    // Bit 116 is can_bus_id. It goes stale even on a refusal, so the value has to be pulled again
    // before it counts as current.
    EXPECT_TRUE(c.get_stale_mc_configuration_mask(true).test(116));
}

// Working directory and TZ belong to the whole process, so whatever SetUp changes has to be put
// back for the tests that run later.
class ConfigFiles : public Configuration {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's files.
        dir = fs::temp_directory_path() / ("zelk_client_files_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        old_cwd = fs::current_path();
        fs::current_path(dir);
        const char* tz = std::getenv("TZ");
        // Copied into a string because setenv may invalidate the pointer from getenv. The optional
        // keeps an unset TZ apart from an empty one.
        old_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        Configuration::TearDown();
        // Leaves the directory before deleting it, or the process would be left standing in one
        // that no longer exists.
        fs::current_path(old_cwd);
        fs::remove_all(dir);
        if (old_tz)
            ::setenv("TZ", old_tz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    fs::path dir, old_cwd;
    std::optional<std::string> old_tz;
};

TEST_F(ConfigFiles, NamesCarryTheHandlersLocalTime) {
    start_direct();
    auto clock = std::make_shared<loopback::TestClock>();
    // A frozen clock gives every save the same second, so the stamped names and the file's first
    // line can be compared exactly.
    clock->frozen = true;
    clock->advance_by(std::chrono::seconds(1706745599));  // 2024-01-31 23:59:59 UTC
    hub->set_time_source(clock);
    auto& c = client(2);
    ASSERT_TRUE(c.connect());

    zelk_mc_conf_t conf{};
    conf.speed_kp = 0.5f;
    const auto mask = zelk_mc_conf_t::make_vars_mask(&zelk_mc_conf_t::speed_kp);
    const reflexio::reflexio_view<const zelk_mc_conf_t> view(conf, mask);
    // A name that ends in ".yaml" is used as given, even if it is nothing else. Others get a dot,
    // the stamp and ".yaml" appended, and "yaml" without its dot counts among those.
    EXPECT_EQ(c.save_config(view, "motor.yaml"), "motor.yaml");
    EXPECT_EQ(c.save_config(view, ".yaml"), ".yaml");
    EXPECT_EQ(c.save_config(view, "motor"), "motor.20240131_235959.yaml");
    EXPECT_EQ(c.save_config(view, "yaml"), "yaml.20240131_235959.yaml");
    std::ifstream in("motor.20240131_235959.yaml");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "# 20240131_235959\n# " + c.get_connected_version() + "\nspeed_kp: 0.5\n");

    // Saving does not create parent directories; the error has to name the full path.
    const std::string missing = (dir / "no_such_dir" / "motor.yaml").string();
    const auto error = thrown_text([&] { c.save_config(view, missing); });
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(missing));
}

// A FIFO or a device is refused before it is opened (a FIFO's open would wait for a reader),
// and a name holding a NUL before anything is made.
TEST_F(ConfigFiles, SavesToRegularFilesOnly) {
    start_direct();
    auto& c = client(2);
    ASSERT_TRUE(c.connect());
    const zelk_mc_conf_t conf{};
    const reflexio::reflexio_view<const zelk_mc_conf_t> view(conf);
    ASSERT_EQ(::mkfifo("fifo.yaml", 0600), 0);
    // The link itself is an ordinary name, so the refusal must come from what it points to.
    fs::create_symlink("/dev/null", "null.yaml");
    zelk_test::OpenWatch watch("fifo.yaml");
    ASSERT_TRUE(watch.watching());
    std::string error;
    ASSERT_TRUE(zelk_test::unblocked([&] { error = thrown_text([&] { c.save_config(view, "fifo.yaml"); }); },
                                     "fifo.yaml"));
    EXPECT_NE(error.find("cannot create the configuration file fifo.yaml: is a FIFO, not a regular file"),
              std::string::npos)
        << error;
    // The error text alone would not show that the refusal came before the open; the watch does.
    EXPECT_FALSE(watch.opened());
    EXPECT_NE(thrown_text([&] { c.save_config(view, "null.yaml"); })
                  .find("cannot create the configuration file null.yaml: is a character device, not a regular file"),
              std::string::npos);
    // The explicit length of 12 (5 + 1 + 6) is needed because building the string from a plain
    // literal would stop at the NUL.
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { c.save_config(view, std::string("motor\0x.yaml", 12)); }),
              "configuration file path holds a NUL character: motor\\0x.yaml");
    // A C file call would read the name only up to the NUL and create "motor".
    EXPECT_FALSE(fs::exists("motor"));
}

TEST_F(ConfigFiles, EditorConfigurationLoadsFromFile) {
    start_direct();
    auto& c = client(2);
    {
        // The inner scope closes the stream, so the text is on disk before the client reads it.
        std::ofstream out("editor.yaml");
        out << "speed_kp: 0.75\n";
    }
    c.load_editor_config("editor.yaml");
    EXPECT_EQ(c.editor_configuration().speed_kp, 0.75f);
    EXPECT_THROW(c.load_editor_config("absent.yaml"), app_utils::Exception);
}

}  // namespace
