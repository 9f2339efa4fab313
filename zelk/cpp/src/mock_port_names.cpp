#include "mock_port_names.hpp"

#include "mock/zelk_gateway/gw_simulation.hpp"
#include "mock/zelk_mc/mc_simulation.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"

#include <app_utils/exception.hpp>
#include <app_utils/fixed_size_string.hpp>
#include <app_utils/fork.hpp>
#include <app_utils/paths.hpp>
#include <app_utils/string_utils.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

namespace {

constexpr std::array<std::string_view, 6> model_names{"ZELK_A_125", "ZELK_B_125", "ZELK_B_250",
                                                      "ZELK_A_450", "ZELK_GW",    "PROTO_G4"};

std::string model_list() {
  std::string s;
  for (std::string_view n : model_names) {
    if (!s.empty()) s += ", ";
    s += n;
  }
  return s;
}

constexpr std::size_t max_name_size = 32;
// CAN node ids the firmware takes; the gateway is node 1, entry i of a list node i + 1.
constexpr std::size_t max_node_id = 127;

[[noreturn]] void invalid_spec(std::string_view spec, const std::string& problem) {
  ZELK_THROW("Invalid mock port specification:", std::string(spec), "\nExpects", std::string(mock_port_syntax),
             "\nExample", std::string(mock_port_example), "\nWrong:", problem);
}

// The splitter's words: what follows its own "thrown from" line, the first of its text (the
// frame lines before it begin with blanks). They quote the name, and a name may hold those
// words itself, so stripTrace, which takes the last such line, would cut inside the name.
std::string_view splitter_words(std::string_view what) {
  const auto at = what.find("\nthrown from ");
  const auto line_end = at == std::string_view::npos ? at : what.find('\n', at + 1);
  return line_end == std::string_view::npos ? what : what.substr(line_end);
}

// Separators inside brackets do not split, so brackets must pair up: one that does not is a
// fault of the name, told like any other, in the splitter's own words.
std::vector<std::string_view> split(std::string_view spec, std::string_view text, char sep) {
  try {
    return app_utils::strutils::splitParse(text, sep, true);
  } catch (const app_utils::Exception& e) {
    invalid_spec(spec, std::string(app_utils::strutils::strip(splitter_words(e.what()))) +
                           " (Separators inside brackets do not split, so each \"(\", \"[\" or \"{\" needs its "
                           "closing one.)");
  }
}

std::shared_ptr<MCSimulation> make_actuator(ZelkModel model, std::string_view name, int node) {
  zelk_mc_conf_t conf = get_default_configuration(model, name);
  if (node > 0) conf.can_bus_id = static_cast<std::uint8_t>(node);
  motor_hw_params_t hw{};
  set_defaults(hw, model);
  // A forked child never ends a device of the parent's, whoever owns it last there.
  return std::shared_ptr<MCSimulation>(new MCSimulation(conf, hw, std::function<void()>()),
                                       app_utils::fork::process_deleter{});
}

// An entry split at ':', after its "ZelkModel::" prefix (whose colons are not separators).
std::vector<std::string_view> entry_fields(std::string_view spec, std::string_view entry) {
  while (!entry.empty() && app_utils::strutils::kBlanks.find(entry.front()) != std::string_view::npos)
    entry.remove_prefix(1);
  if (entry.size() > 10 && entry.starts_with("ZelkModel::")) entry.remove_prefix(11);
  return split(spec, entry, ':');
}

// The model a text names, or what is wrong with it.
std::optional<ZelkModel> find_model(std::string_view text, std::string* problem) {
  if (text.empty()) {
    *problem = app_utils::make_string("unspecified zelk model - choose from:", model_list());
    return std::nullopt;
  }
  std::string_view t = text;
  if (t.size() > 10 && t.starts_with("ZelkModel::")) t.remove_prefix(11);
  if (t.starts_with("ZelkModel.")) t.remove_prefix(10);
  for (std::size_t i = 0; i < model_names.size(); ++i)
    if (t == model_names[i]) return static_cast<ZelkModel>(i);
  *problem = app_utils::make_string("unknown zelk model:", std::string(text), "- choose from:", model_list());
  return std::nullopt;
}

struct planned_actuator_t {
  ZelkModel model;
  std::string_view name;
  int node;  // 0 on a port of its own
};

struct mock_port_plan_t {
  std::string_view port_name;
  std::optional<std::string_view> gateway_name;  // a gateway when set
  std::vector<planned_actuator_t> actuators;
};

// Takes `spec` apart without building anything. A mock port name that is not well formed
// gets one message: the name as given, the expected form with an example, and what is wrong.
mock_port_plan_t plan_mock_port(std::string_view spec) {
  const auto fail = [spec](const std::string& problem) { invalid_spec(spec, problem); };
  const auto model_of = [&](std::string_view text) {
    std::string problem;
    const auto model = find_model(text, &problem);
    if (!model) invalid_spec(spec, problem);
    return *model;
  };
  const auto name_of = [&](std::string_view name) {
    if (name.size() > max_name_size)
      fail(app_utils::make_string("name", std::string(name), "- string size must be smaller than", max_name_size));
    return name;
  };

  const std::vector<std::string_view> parts = split(spec, spec, '=');
  if (parts.size() > 2) fail("more than one \"=\" (port_name=devices)");
  mock_port_plan_t plan{parts[0], std::nullopt, {}};
  const std::vector<std::string_view> entries =
      parts.size() == 1 ? std::vector<std::string_view>{"ZELK_GW:gateway_1", "ZELK_B_250:Zelk#1"}
                        : split(spec, parts[1], '+');

  if (entries.size() == 1) {
    // Model and name are the first and the last field; a lone model names the actuator.
    const std::vector<std::string_view> fields = entry_fields(spec, entries[0]);
    const ZelkModel model = model_of(fields.front());
    if (model == ZelkModel::ZELK_GW)
      fail("ZELK_GW is the gateway's model and a single device is an actuator: a gateway comes first in a list, "
           "as in ZELK_GW:gw+ZELK_A_450:a1 (ZELK_GW:gw+ for a gateway alone)");
    plan.actuators.push_back({model, name_of(fields.back()), 0});
    return plan;
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].empty()) continue;  // its position still counts
    if (i >= max_node_id)
      fail(app_utils::make_string("entry", i, "would be CAN node", i + 1,
                                  "- the nodes are 1 to 127: a gateway and at most 126 entries after it"));
    const std::vector<std::string_view> fields = entry_fields(spec, entries[i]);
    if (fields.size() > 2)
      fail(app_utils::make_string("Invalid model:name specification:", std::string(entries[i])));
    if (i == 0) {
      // The gateway, whatever its model field says (it is not read): "ZELK_GW:name", or a
      // name alone.
      plan.gateway_name = name_of(fields.back());
      continue;
    }
    const ZelkModel model = model_of(fields.front());
    if (model == ZelkModel::ZELK_GW)
      fail(app_utils::make_string("entry", i, "is ZELK_GW: only the first device of a list is the gateway"));
    plan.actuators.push_back({model, name_of(fields.back()), static_cast<int>(i) + 1});
  }
  return plan;
}

}  // namespace

ZelkModel parse_zelk_model(std::string_view text) {
  std::string problem;
  const auto model = find_model(text, &problem);
  if (!model) ZELK_THROW(problem);
  return *model;
}

std::string mock_port_name(std::string_view spec) {
  return std::string(split(spec, spec, '=').front());
}

mock_port_devices_t build_mock_port_devices(std::string_view spec, bool track_real_time,
                                            ConnectionType type) {
  app_utils::refuse_nul(spec, "mock port specification");
  if (spec.empty()) spec = mock_port_example;
  const mock_port_plan_t plan = plan_mock_port(spec);
  mock_port_devices_t out{std::string(plan.port_name), nullptr};

  if (!plan.gateway_name) {
    const planned_actuator_t& a = plan.actuators.front();
    auto sim = make_actuator(a.model, a.name, a.node);
    sim->init_mock_sim(track_real_time, &type, true);
    out.sim = std::move(sim);
    return out;
  }

  gw_configuration conf{};
  fixed_size_string::assign(conf.name, *plan.gateway_name);
  conf.can_bus_id = 1;
  conf.can_baudrate = CAN_Baudrate::_1M;
  auto gw = std::shared_ptr<ZelkGatewaySim>(new ZelkGatewaySim(*plan.gateway_name, 0, &conf),
                                            app_utils::fork::process_deleter{});
  gw->init_mock_sim(track_real_time, &type, true);
  gw->plug_can();
  for (const planned_actuator_t& a : plan.actuators)
    gw->add_zelk_mc_sim(make_actuator(a.model, a.name, a.node), true);
  out.sim = std::move(gw);
  return out;
}

MockDeviceHandle& register_mock_device(std::string_view spec, bool track_real_time,
                                       ConnectionType type) {
  mock_port_devices_t d = build_mock_port_devices(spec, track_real_time, type);
  return register_mock_instance(d.port_name, std::move(d.sim), type);
}

}  // namespace zelk
