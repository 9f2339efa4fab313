#include "mock_port_names.hpp"

#include "mock/zelk_gateway/gw_simulation.hpp"
#include "mock/zelk_mc/mc_simulation.hpp"
#include "zelk_mc/hwconf/zelk_profiles.hpp"

#include <app_utils/exception.hpp>
#include <app_utils/fixed_size_string.hpp>
#include <app_utils/string_utils.hpp>

#include <algorithm>
#include <array>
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

std::vector<std::string_view> split(std::string_view text, char sep) {
  return app_utils::strutils::splitParse(text, sep, true);
}

std::shared_ptr<MCSimulation> make_actuator(ZelkModel model, std::string_view name, int node) {
  zelk_mc_conf_t conf = get_default_configuration(model, name);
  if (node > 0) conf.can_bus_id = static_cast<std::uint8_t>(node);
  motor_hw_params_t hw{};
  set_defaults(hw, model);
  return std::make_shared<MCSimulation>(conf, hw, std::function<void()>());
}

// An entry split at ':', after its "ZelkModel::" prefix (whose colons are not separators).
std::vector<std::string_view> entry_fields(std::string_view entry) {
  while (!entry.empty() && app_utils::strutils::kBlanks.find(entry.front()) != std::string_view::npos)
    entry.remove_prefix(1);
  if (entry.size() > 10 && entry.starts_with("ZelkModel::")) entry.remove_prefix(11);
  return split(entry, ':');
}

}  // namespace

ZelkModel parse_zelk_model(std::string_view text) {
  if (text.empty()) ZELK_THROW("unspecified zelk model - choose from:", model_list());
  std::string_view t = text;
  if (t.size() > 10 && t.starts_with("ZelkModel::")) t.remove_prefix(11);
  if (t.starts_with("ZelkModel.")) t.remove_prefix(10);
  for (std::size_t i = 0; i < model_names.size(); ++i)
    if (t == model_names[i]) return static_cast<ZelkModel>(i);
  ZELK_THROW("unknown zelk model:", std::string(text), "- choose from:", model_list());
}

std::string mock_port_name(std::string_view spec) {
  return std::string(split(spec, '=').front());
}

mock_port_devices_t build_mock_port_devices(std::string_view spec, bool track_real_time,
                                            ConnectionType type) {
  if (spec.empty()) spec = mock_port_example;
  const std::vector<std::string_view> parts = split(spec, '=');
  if (parts.size() > 2)
    ZELK_THROW("Invalid mock port specification:", std::string(spec), "\nExpects",
               std::string(mock_port_syntax), "\nExample", std::string(mock_port_example));
  mock_port_devices_t out{std::string(parts[0]), nullptr};
  const std::vector<std::string_view> entries =
      parts.size() == 1 ? std::vector<std::string_view>{"ZELK_GW:gateway_1", "ZELK_B_250:Zelk#1"}
                        : split(parts[1], '+');

  if (entries.size() == 1) {
    // Model and name are the first and the last field; a lone model names the actuator.
    const std::vector<std::string_view> fields = entry_fields(entries[0]);
    const ZelkModel model = parse_zelk_model(fields.front());
    auto sim = make_actuator(model, fields.back(), 0);
    sim->init_mock_sim(track_real_time, &type, true);
    out.sim = std::move(sim);
    return out;
  }

  std::shared_ptr<ZelkGatewaySim> gw;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].empty()) continue;  // its position still counts
    const std::vector<std::string_view> fields = entry_fields(entries[i]);
    if (fields.size() > 2)
      ZELK_THROW("Invalid model:name specification:", std::string(entries[i]));
    const std::string_view name = fields.back();
    if (i == 0) {
      gw_configuration conf{};
      fixed_size_string::assign(conf.name, name);
      conf.can_bus_id = 1;
      conf.can_baudrate = CAN_Baudrate::_1M;
      gw = std::make_shared<ZelkGatewaySim>(name, 0, &conf);
      gw->init_mock_sim(track_real_time, &type, true);
      gw->plug_can();
      continue;
    }
    const ZelkModel model = parse_zelk_model(fields.front());
    gw->add_zelk_mc_sim(make_actuator(model, name, static_cast<int>(i) + 1), true);
  }
  out.sim = std::move(gw);
  return out;
}

MockDeviceHandle& register_mock_device(std::string_view spec, bool track_real_time,
                                       ConnectionType type) {
  mock_port_devices_t d = build_mock_port_devices(spec, track_real_time, type);
  return register_mock_instance(d.port_name, std::move(d.sim), type);
}

}  // namespace zelk
