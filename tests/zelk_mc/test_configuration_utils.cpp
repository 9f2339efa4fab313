// Configuration files: save and load round trips, partial and empty files, and every
// failure raised with the path while the configuration in memory stays as it was.
#include "zelk_mc/configuration_utils.hpp"

#include "zelk_mc/hwconf/zelk_profiles.hpp"

#include <app_utils/exception.hpp>

#include <gtest/gtest.h>

#include "file_kinds.hpp"
#include "thrown_text.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using zelk::zelk_mc_conf_t;

class ConfigurationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zelk_conf_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name)) << text;
    return path(name);
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const app_utils::Exception& e) {
    return std::string(app_utils::stripTrace(e.what()));
  }
  return "";
}

// The message alone, without the line break and blank that lead it.
template <class F>
std::string message_of(F&& f) {
  const std::string what = error_of(std::forward<F>(f));
  return what.substr(std::min(what.size(), what.find_first_not_of("\n ")));
}

zelk_mc_conf_t changed_configuration() {
  zelk_mc_conf_t conf = zelk::get_default_configuration(zelk::ZelkModel::ZELK_A_125, "bench left");
  conf.motor_flux_linkage = zelk::qty::webers(0.008204f);
  conf.speed_kp = 0.125f;
  conf.can_bus_id = 42;
  conf.e_angle_sensor_mode = zelk::sensor_mode_t::HFI;
  conf.icmu_config.enc_spo_base = 3;
  conf.icmu_config.enc_spo_table[4] = 11;
  return conf;
}

TEST_F(ConfigurationFiles, SaveThenLoadGivesEveryMemberBack) {
  const zelk_mc_conf_t saved = changed_configuration();
  const std::string p = path("conf.yaml");
  zelk::save_configuration_to_file(saved, p);
  // only the members: the text is exactly the record's YAML form
  EXPECT_EQ(read(p), reflexio::to_yaml_string(saved));
  zelk_mc_conf_t loaded;
  zelk::load_from_file(p, loaded);
  EXPECT_EQ(loaded, saved) << loaded.differences(saved);
  EXPECT_EQ(zelk::load_configuration_from_file(p), saved);
  // saving again truncates
  zelk::save_configuration_to_file(zelk_mc_conf_t{}, p);
  EXPECT_EQ(zelk::load_configuration_from_file(p), zelk_mc_conf_t{});
}

TEST_F(ConfigurationFiles, EveryModelDefaultLoadsBackBitForBit) {
  using zelk::ZelkModel;
  for (const auto model : {ZelkModel::ZELK_A_125, ZelkModel::ZELK_B_125, ZelkModel::ZELK_B_250,
                           ZelkModel::ZELK_A_450, ZelkModel::PROTO_G4}) {
    const zelk_mc_conf_t saved = zelk::get_default_configuration(model, "");
    const std::string p = path("model.yaml");
    zelk::save_configuration_to_file(saved, p);
    const zelk_mc_conf_t loaded = zelk::load_configuration_from_file(p);
    EXPECT_EQ(std::memcmp(&loaded, &saved, sizeof saved), 0) << static_cast<int>(model) << "\n" << read(p);
  }
}

TEST_F(ConfigurationFiles, PartialFileChangesOnlyItsMembers) {
  const std::string p = write("part.yaml", "speed_kp: 0.5\ncan_bus_id: 9\n");
  zelk_mc_conf_t conf = changed_configuration();
  zelk_mc_conf_t want = conf;
  want.speed_kp = 0.5f;
  want.can_bus_id = 9;
  zelk::load_from_file(p, conf);
  EXPECT_EQ(conf, want) << conf.differences(want);
}

TEST_F(ConfigurationFiles, EmptyFileGivesTheDefaults) {
  EXPECT_EQ(zelk::load_configuration_from_file(write("empty.yaml", "")), zelk_mc_conf_t{});
}

TEST_F(ConfigurationFiles, LoadFailuresNameThePathAndKeepTheConfiguration) {
  const zelk_mc_conf_t original = changed_configuration();
  struct Case {
    std::string path, message;
  } cases[] = {
      {path("missing.yaml"), path("missing.yaml") + " does not exist"},
      {dir_.string(), dir_.string() + ": is a directory"},
      // a good first member, then a line the reader refuses: nothing is kept
      {write("bad.yaml", "speed_kp: 0.5\nno_such_member: 1\n"), "unrecognized member name no_such_member"},
      {write("garbage.yaml", "speed_kp: fast\n"), "speed_kp"},
  };
  for (const auto& c : cases) {
    zelk_mc_conf_t conf = original;
    const std::string what = error_of([&] { zelk::load_from_file(c.path, conf); });
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
    EXPECT_EQ(conf, original) << c.path;
  }
}

TEST_F(ConfigurationFiles, SaveFailuresAreRaised) {
  const std::string unopenable = path("no_such_dir/conf.yaml");
  EXPECT_NE(error_of([&] { zelk::save_configuration_to_file(zelk_mc_conf_t{}, unopenable); })
                .find("cannot open " + unopenable + " for writing"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(unopenable));
  // a device that would accept the open but no data: refused before it is opened
  if (fs::exists("/dev/full")) {
    EXPECT_NE(error_of([] { zelk::save_configuration_to_file(zelk_mc_conf_t{}, "/dev/full"); })
                  .find("cannot write /dev/full"),
              std::string::npos);
  }
}

// What is no regular file is refused before it is opened, and so is a file past the bound;
// nothing blocks, nothing is read without end, and the configuration in memory stays. Each
// call runs under a hang guard that lets a blocked one go; the FIFO's opens are watched.
TEST_F(ConfigurationFiles, OnlyRegularFilesAreReadOrWritten) {
  const std::string fifo = path("fifo.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, path("to_fifo.yaml"));
  fs::create_symlink("/dev/zero", path("to_zero.yaml"));
  fs::create_directory(path("dir.yaml"));
  const std::string big = write("big.yaml", "");
  fs::resize_file(big, zelk::max_configuration_file_size + 1);  // sparse: costs nothing

  const std::string not_regular = "not a regular file";
  struct Case {
    const char* what;
    std::string path;
    std::string load_error;
    std::string save_error;  // empty: the save works
  } cases[] = {
      {"FIFO", fifo, "cannot read " + fifo + ": is a FIFO, " + not_regular,
       "cannot write " + fifo + ": is a FIFO, " + not_regular},
      {"link to a FIFO", path("to_fifo.yaml"), "cannot read " + path("to_fifo.yaml") + ": is a FIFO, " + not_regular,
       "cannot write " + path("to_fifo.yaml") + ": is a FIFO, " + not_regular},
      {"/dev/zero", "/dev/zero", "cannot read /dev/zero: is a character device, " + not_regular,
       "cannot write /dev/zero: is a character device, " + not_regular},
      {"link to /dev/zero", path("to_zero.yaml"),
       "cannot read " + path("to_zero.yaml") + ": is a character device, " + not_regular,
       "cannot write " + path("to_zero.yaml") + ": is a character device, " + not_regular},
      {"directory", path("dir.yaml"), "cannot read " + path("dir.yaml") + ": is a directory, " + not_regular,
       "cannot write " + path("dir.yaml") + ": is a directory, " + not_regular},
      {"past the bound", big,
       "cannot read " + big + ": larger than the 67108864 bytes a configuration file may hold", ""},
  };
  const zelk_mc_conf_t original = changed_configuration();
  zelk_test::OpenWatch watch(fifo);
  ASSERT_TRUE(watch.watching());
  const zelk_test::AddressSpaceBound bound;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zelk_mc_conf_t conf = original;
    std::string loaded, saved;
    ASSERT_TRUE(zelk_test::unblocked([&] { loaded = message_of([&] { zelk::load_from_file(c.path, conf); }); }, fifo));
    EXPECT_EQ(loaded, c.load_error);
    EXPECT_EQ(conf, original);
    ASSERT_TRUE(zelk_test::unblocked(
        [&] { saved = message_of([&] { zelk::save_configuration_to_file(original, c.path); }); }, fifo));
    EXPECT_EQ(saved, c.save_error);
  }
  EXPECT_FALSE(watch.opened());
  // the regular file past the bound was written as any other
  EXPECT_EQ(zelk::load_configuration_from_file(big), original);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A NUL would cut the path short: the system would open the file named by what comes before
// it. Refused before anything is opened or created.
TEST_F(ConfigurationFiles, APathHoldingANulIsRefused) {
  const std::string plain = write("plain.yaml", "speed_kp: 0.5\n");
  const std::string cut = plain + std::string("\0.txt", 5);
  const std::string shown = "configuration file path holds a NUL character: " + plain + "\\0.txt";
  const zelk_mc_conf_t original = changed_configuration();
  zelk_mc_conf_t conf = original;
  const auto refused = [](auto&& f) { return thrown_text<std::invalid_argument>(f); };
  EXPECT_EQ(refused([&] { zelk::load_from_file(cut, conf); }), shown);
  EXPECT_EQ(refused([&] { conf = zelk::load_configuration_from_file(cut); }), shown);
  EXPECT_EQ(conf, original);
  EXPECT_EQ(refused([&] { zelk::save_configuration_to_file(original, cut); }), shown);
  EXPECT_EQ(read(plain), "speed_kp: 0.5\n");
  const std::string fresh = path("fresh.yaml");
  EXPECT_NE(refused([&] { zelk::save_configuration_to_file(original, fresh + std::string("\0", 1)); }), "");
  EXPECT_FALSE(fs::exists(fresh));
}

// Editors may begin a UTF-8 file with a byte order mark: it is passed over, and lines still
// count from the file's first.
TEST_F(ConfigurationFiles, AByteOrderMarkIsPassedOver) {
  const std::string mark = "\xEF\xBB\xBF";
  zelk_mc_conf_t conf = changed_configuration();
  zelk::load_from_file(write("bom.yaml", mark + "speed_kp: 0.5\ncan_bus_id: 9\n"), conf);
  EXPECT_EQ(conf.speed_kp, 0.5f);
  EXPECT_EQ(conf.can_bus_id, 9);
  const zelk_mc_conf_t saved = changed_configuration();
  const std::string p = path("saved.yaml");
  zelk::save_configuration_to_file(saved, p);
  write("saved_bom.yaml", mark + read(p));
  EXPECT_EQ(zelk::load_configuration_from_file(path("saved_bom.yaml")), saved);
  EXPECT_NE(error_of([&] { zelk::load_from_file(write("bad.yaml", mark + "speed_kp: 0.5\nnope: 1\n"), conf); })
                .find("unrecognized member name nope at line 2"),
            std::string::npos);
  // only at the start: elsewhere the mark is part of a name
  EXPECT_NE(error_of([&] { zelk::load_from_file(write("late.yaml", "speed_kp: 0.5\n" + mark + "can_bus_id: 9\n"), conf); })
                .find("unrecognized member name"),
            std::string::npos);
}

}  // namespace
