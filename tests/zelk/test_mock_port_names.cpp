// Mock port specifications: the devices each one builds, and the errors of bad ones.
#include "mock_port_names.hpp"

#include "mock/zelk_gateway/gw_simulation.hpp"
#include "mock/zelk_mc/mc_simulation.hpp"
#include "thrown_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

// Turns one specification into a single comparable string: the built device's port name and
// description, or the exception's text behind an "error: " prefix. The table test tells a refusal
// from a success by that prefix, so the two forms must stay distinct.
std::string outcome(const std::string& spec) {
  try {
    const auto d = zelk::build_mock_port_devices(spec, true, ConnectionType::USB);
    // The description joins a gateway and its actuators with " + ", so one string shows which
    // devices were built, in what order and under which names.
    return d.port_name + " = " + d.sim->description();
  } catch (const std::exception& e) {
    // Only types derived from std::exception become text; anything else leaves the helper and
    // fails the running test.
    return std::string("error: ") + e.what();
  }
}

// Matched as one unbroken piece of the error text, so a model added, removed or reordered in the
// message must be changed here too.
const std::string models = "ZELK_A_125, ZELK_B_125, ZELK_B_250, ZELK_A_450, ZELK_GW, PROTO_G4";

}  // namespace

// Runs every specification through outcome() and compares the result with a table. Successes are
// matched whole. Refusals are matched twice: once for the fault the row names, once for the frame
// that all of them share.
TEST(MockPortSpec, SpecificationsAndOutcomes) {
  struct Case {
    std::string spec;
    std::string expected;  // the whole outcome, or a part of the error
  };
  // An "=" ends the port name, "+" separates entries and ":" separates model from name; spaces
  // around the parts are dropped. For example, "p=gw++ZELK_A_450:a" has entries gw, empty and a,
  // and the empty one builds nothing. A missing name falls back to the model's text. A second
  // colon is accepted for a single device, which takes the last part ("a:b" gives b), but refused
  // within a list. The runs of 255 and 256 plus signs check that node numbers past 8 bits are
  // still refused and do not wrap into the valid range.
  const Case cases[] = {
      {"p", "p = zelk_gw: gateway_1 + zelk_mc: Zelk#1"},
      {"p=ZELK_A_450", "p = zelk_mc: ZELK_A_450"},
      {"p=ZelkModel::ZELK_A_450:m1", "p = zelk_mc: m1"},
      {"p=ZelkModel.ZELK_B_125:m2", "p = zelk_mc: m2"},
      {"p=ZELK_A_450:a:b", "p = zelk_mc: b"},
      {" p = ZELK_A_450 : x ", "p = zelk_mc: x"},
      {"p=gw+", "p = zelk_gw: gw"},
      {"p=gw++ZELK_A_450:a", "p = zelk_gw: gw + zelk_mc: a"},
      {"", "COM_MOCK = zelk_gw: gateway_1 + zelk_mc: actuator_1 + zelk_mc: actuator_2"},
      {"p=gw+ZELK_A_450:a:b", "Invalid model:name specification: ZELK_A_450:a:b"},
      {"p=", "unspecified zelk model - choose from: " + models},
      {"p=ZelkModel", "unknown zelk model: ZelkModel - choose from: " + models},
      {"p=ZELK_X", "unknown zelk model: ZELK_X - choose from: " + models},
      {"p=gw+ZELK_X:a", "unknown zelk model: ZELK_X"},
      {"p=gw+ZelkModel::ZELK_A_450:a", "p = zelk_gw: gw + zelk_mc: a"},
      {"a=b=c",
       "Invalid mock port specification: a=b=c\nExpects port_name[=[model[:name]][+[model[:name]]]*]"
       "\nExample COM_MOCK=ZELK_GW:gateway_1+ZELK_A_450:actuator_1+ZELK_B_250:actuator_2"},
      // The first of a list is the gateway, whatever its model field says; a single device, or
      // one after the first, is an actuator.
      {"p=ZELK_GW", "Wrong: ZELK_GW is the gateway's model and a single device is an actuator"},
      {"q=ZELK_GW:gw", "Wrong: ZELK_GW is the gateway's model and a single device is an actuator"},
      {"p=ZELK_GW+", "p = zelk_gw: ZELK_GW"},
      {"q=ZELK_A_450+ZELK_A_450", "q = zelk_gw: ZELK_A_450 + zelk_mc: ZELK_A_450"},
      {"q=ZELK_A_450:x+ZELK_A_450", "q = zelk_gw: x + zelk_mc: ZELK_A_450"},
      {"g1=gw:g1+ZELK_A_450:a", "g1 = zelk_gw: g1 + zelk_mc: a"},
      {"q=gw+ZELK_A_450:a+ZELK_GW:g2", "Wrong: entry 2 is ZELK_GW: only the first device of a list is the gateway"},
      // Brackets keep separators inside them from splitting; unpaired, they are a fault of the name.
      {"p]", "Wrong: Inbalanced brackets in string \"p]\". Found closing bracket] without any matching opening "
             "bracket. (Separators inside brackets"},
      {"p=gw+ZELK_A_450:a(", "Wrong: Imbalanced brackets in string \"p=gw+ZELK_A_450:a(\". (Separators"},
      {"p=gw+(ZELK_A_450:a]",
       "Wrong: Imbalanced brackets in string \"p=gw+(ZELK_A_450:a]\". Expected closing bracket), but found] ("},
      // A name that holds an exception text's own words is quoted whole all the same.
      {"p]\nthrown from x", "Wrong: Inbalanced brackets in string \"p]\nthrown from x\". Found closing bracket]"},
      {"p=gw+a(\nthrown from x\ny", "Wrong: Imbalanced brackets in string \"p=gw+a(\nthrown from x\ny\". (Separators"},
      // Entry i is CAN node i + 1, and the nodes end at 127; an empty entry still counts.
      {"p=gw" + std::string(127, '+') + "ZELK_A_450:a", "Wrong: entry 127 would be CAN node 128"},
      {"p=gw" + std::string(255, '+') + "ZELK_A_450:a", "Wrong: entry 255 would be CAN node 256"},
      {"p=gw" + std::string(256, '+') + "ZELK_A_450:a", "Wrong: entry 256 would be CAN node 257"},
      {"p=gw" + std::string(300, '+'), "p = zelk_gw: gw"},
      {"p=" + std::string(33, 'g') + "+ZELK_A_450:a", "string size must be smaller than 32"},
      {"p=ZELK_A_450:" + std::string(33, 'g'), "string size must be smaller than 32"},
      {"p=gw+ZELK_A_450:" + std::string(33, 'g'), "string size must be smaller than 32"},
  };
  // Starts with a newline because it is appended directly to the specification, and ends at
  // "Wrong: ", after which the text differs from fault to fault.
  const std::string form = std::string("\nExpects port_name[=[model[:name]][+[model[:name]]]*]") +
                           "\nExample COM_MOCK=ZELK_GW:gateway_1+ZELK_A_450:actuator_1+ZELK_B_250:actuator_2" +
                           "\nWrong: ";
  for (const Case& c : cases) {
    const std::string got = outcome(c.spec);
    // The branch follows the actual result, yet a mix-up still fails: an unexpected error lacks
    // the expected device text, and an unexpected success does not equal the expected error.
    if (got.starts_with("error: ")) {
      EXPECT_THAT(got, HasSubstr(c.expected)) << "spec " << c.spec;
      // Every refusal shows the port name as given, the form it should have and what is wrong.
      EXPECT_THAT(got, HasSubstr("Invalid mock port specification: " + c.spec + form)) << "spec " << c.spec;
    } else {
      EXPECT_EQ(got, c.expected) << "spec " << c.spec;
    }
  }
}

TEST(MockPortSpec, ActuatorsSitOnTheirNodesBehindGatewayNodeOne) {
  // Entries count from 0: gw is entry 0 on node 1, the empty entry 1 uses up node 2 without a
  // device, a is entry 2 on node 3 and b is entry 3 on node 4.
  const auto d = zelk::build_mock_port_devices("p=gw++ZELK_A_450:a+ZELK_B_250:b", true,
                                               ConnectionType::USB);
  // The reference form of dynamic_cast throws if the device is not a gateway, so the test fails
  // here and never goes on with a null pointer.
  auto& gw = dynamic_cast<zelk::ZelkGatewaySim&>(*d.sim);
  // Must be an ASSERT, as the next lines index both elements.
  ASSERT_EQ(gw.get_mc_sims().size(), 2u);
  EXPECT_EQ(gw.get_mc_sims()[0]->get_mc_configuration()->can_bus_id, 3);
  EXPECT_EQ(gw.get_mc_sims()[1]->get_mc_configuration()->can_bus_id, 4);
  EXPECT_TRUE(gw.is_usb_plugged());
  EXPECT_TRUE(gw.is_can_plugged());
  for (const auto& a : gw.get_mc_sims()) EXPECT_TRUE(a->is_can_plugged());
  // The port name is what stands before "=", without its surrounding spaces; a text with no "=" is
  // the name itself.
  EXPECT_EQ(zelk::mock_port_name(" p = gw+x"), "p");
  EXPECT_EQ(zelk::mock_port_name("q"), "q");
}

TEST(MockPortSpec, TheLastEntryOfAFullBusIsNode127) {
  // With 126 plus signs the actuator is entry 126, hence node 127. The 125 empty entries between
  // it and the gateway build nothing, so the gateway holds one actuator. One more plus sign is
  // refused in the table above.
  const auto d = zelk::build_mock_port_devices("p=gw" + std::string(126, '+') + "ZELK_A_450:a", true,
                                               ConnectionType::USB);
  auto& gw = dynamic_cast<zelk::ZelkGatewaySim&>(*d.sim);
  ASSERT_EQ(gw.get_mc_sims().size(), 1u);
  EXPECT_EQ(gw.get_mc_sims()[0]->get_mc_configuration()->can_bus_id, 127);
}

TEST(MockPortSpec, RegistrationStartsTheDevicesAndKeepsTheRegistryOnFailure) {
  // The registry is shared by the whole process, so entries left by another test would break the
  // exact lists and states compared below.
  zelk::clear_mock_devices();
  std::vector<zelk::PortInfo> ports;
  zelk::inject_mock_ports(ports);
  EXPECT_TRUE(ports.empty());

  zelk::register_mock_device("p", true, ConnectionType::USB);
  EXPECT_EQ(zelk::list_mock_ports(), std::vector<std::string>{"p"});
  EXPECT_EQ(zelk::mock_device_state(), "p = zelk_gw: gateway_1 + zelk_mc: Zelk#1\n");
  {
    // The lock is held while the entry is read directly. The block ends both the lock and the
    // references into the entry before later registrations replace that device.
    auto lk = zelk::make_mock_registry_lock();
    auto& h = zelk::get_mock_device_registry().at("p");
    auto& dev = dynamic_cast<zelk::CommSimController&>(*h.sim_instance);
    EXPECT_TRUE(dev.is_running()) << "registration starts the simulation";
    EXPECT_TRUE(dev.is_usb_plugged());
    EXPECT_EQ(dev.device_hardware_id(), "USB VID:PID=F055:F044");
  }
  // A failed registration leaves the entry as it was.
  EXPECT_ANY_THROW(zelk::register_mock_device("p=gw+ZELK_X:a", true, ConnectionType::USB));
  EXPECT_EQ(zelk::mock_device_state(), "p = zelk_gw: gateway_1 + zelk_mc: Zelk#1\n");
  // The same name again keeps the second.
  zelk::register_mock_device("p=ZELK_A_450:second", true, ConnectionType::USB);
  EXPECT_EQ(zelk::mock_device_state(), "p = zelk_mc: second\n");
  // The vector is still empty from the first call, so the single port found comes from this one.
  zelk::inject_mock_ports(ports);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].port, "p");
  // A lone actuator reports F033 where the gateway reported F044, which shows that the listing
  // follows the replacement device.
  EXPECT_EQ(ports[0].hardware_id, "USB VID:PID=F055:F033");
  EXPECT_THAT(thrown_text([] { zelk::unregister_mock_device("q"); }), HasSubstr("q not registered"));
  // A full specification is accepted here too; its port name, "p", selects the entry to remove.
  zelk::unregister_mock_device("p=ZELK_A_450:second");
  EXPECT_TRUE(zelk::list_mock_ports().empty());
}

// A NUL would cut a mock port's name short ("a\0b" names "a" to the system): refused before
// anything is built, looked up or removed.
TEST(MockPortSpec, ANameHoldingANulIsRefused) {
  using namespace std::string_literals;
  zelk::clear_mock_devices();
  // Registered under "a" on purpose: a name cut at the NUL would hit this entry, so a wrong
  // replacement or removal becomes visible in the final state.
  zelk::register_mock_device("a=ZELK_A_450:one", true, ConnectionType::USB);
  const auto refused = [](const std::function<void()>& f) { return thrown_text<std::invalid_argument>(f); };
  // The s suffix keeps the characters after the NUL, which a plain literal converted to
  // std::string would lose. The message shows the NUL as a backslash and a zero.
  EXPECT_EQ(refused([] { zelk::register_mock_device("a\0b=ZELK_A_450:two"s, true, ConnectionType::USB); }),
            "mock port specification holds a NUL character: a\\0b=ZELK_A_450:two");
  // Here the NUL is in the device's name, not the port's: the whole specification is checked.
  EXPECT_EQ(refused([] { zelk::register_mock_device("a=ZELK_A_450:t\0wo"s, true, ConnectionType::USB); }),
            "mock port specification holds a NUL character: a=ZELK_A_450:t\\0wo");
  // The null instance is never the complaint, since the name is judged first.
  EXPECT_EQ(refused([] { zelk::register_mock_instance("a\0b"s, nullptr, ConnectionType::USB); }),
            "mock port name holds a NUL character: a\\0b");
  EXPECT_EQ(refused([] { zelk::unregister_mock_device("a\0b"s); }), "mock port name holds a NUL character: a\\0b");
  EXPECT_EQ(refused([] { (void)zelk::is_mock_port("a\0b"s); }), "mock port name holds a NUL character: a\\0b");
  // Still the first device: none of the refused calls replaced, added or removed an entry.
  EXPECT_EQ(zelk::mock_device_state(), "a = zelk_mc: one\n");
  zelk::clear_mock_devices();
}
