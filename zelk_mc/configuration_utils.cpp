#include "zelk_mc/configuration_utils.hpp"

#include <app_utils/exception.hpp>
#include <app_utils/reflexio_view.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zelk {

namespace {
std::string reason(int err) { return err != 0 ? std::string(std::strerror(err)) : std::string("I/O error"); }
}  // namespace

void save_configuration_to_file(const zelk_mc_conf_t& conf, std::string_view path) {
  const std::string file(path);
  std::ofstream out(file, std::ios::out | std::ios::trunc);
  if (!out.is_open()) ZELK_THROW("cannot open", file, "for writing:", reason(errno));
  reflexio::to_yaml(reflexio::reflexio_view<const zelk_mc_conf_t>(conf), out);
  out.flush();
  if (!out) ZELK_THROW("cannot write", file + ":", reason(errno));
  out.close();
  if (out.fail()) ZELK_THROW("cannot write", file + ":", reason(errno));
}

void load_from_file(std::string_view path, zelk_mc_conf_t& conf) {
  const std::string file(path);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) ZELK_THROW(file, "does not exist");
  if (std::filesystem::is_directory(file, ec)) ZELK_THROW("cannot read", file + ":", "is a directory");
  std::ifstream in(file);
  if (!in.is_open()) ZELK_THROW("cannot open", file, "for reading:", reason(errno));
  // read into a copy: a file that fails half-way changes nothing
  zelk_mc_conf_t loaded = conf;
  reflexio::from_yaml(loaded, in, reflexio::mask_t<zelk_mc_conf_t>{}, 0);
  if (in.bad()) ZELK_THROW("cannot read", file + ":", reason(errno));
  conf = loaded;
}

zelk_mc_conf_t load_configuration_from_file(std::string_view path) {
  zelk_mc_conf_t conf{};
  load_from_file(path, conf);
  return conf;
}

const reflexio::member_descriptor_t* first_non_finite_member(
    const zelk_mc_conf_t& conf, const std::bitset<zelk_mc_conf_t::member_count>* excluded) {
  const auto members = zelk_mc_conf_t::members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const reflexio::member_descriptor_t* d = members[i];
    if (excluded && excluded->test(i)) continue;
    if (d->kind() != reflexio::member_kind::floating && d->kind() != reflexio::member_kind::unit) continue;
    if (d->serial_size() != sizeof(float)) continue;
    std::byte bytes[sizeof(float)];
    d->write_bytes(bytes, &conf);
    float v;
    std::memcpy(&v, bytes, sizeof v);
    if (!std::isfinite(v)) return d;
  }
  return nullptr;
}

}  // namespace zelk
