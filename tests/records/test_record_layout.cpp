// Object images: the bytes of records in memory are stored and handed to numpy as
// they are, so no byte of them may be left uninitialised or change with a copy.
#include "record_test_util.hpp"

#include <zelk/env_state.hpp>
#include <zelk/fault_context.hpp>
#include <zelk/feed_state.hpp>
#include <zelk/gw_configuration.hpp>
#include <zelk/icmu_calib_configuration.hpp>
#include <zelk/initial_state.hpp>
#include <zelk/mc_sample.hpp>
#include <zelk/motor_hw_params.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <gtest/gtest.h>

#include <new>
#include <utility>

using namespace rectest;

namespace {

// Constructs T over storage full of garbage and returns its image; then copies a
// default T over another garbage-filled object and checks the image again.
template <typename T>
std::vector<std::byte> image_over_garbage() {
  alignas(T) unsigned char storage[sizeof(T)];
  std::memset(storage, 0xA5, sizeof storage);
  T* obj = new (storage) T();
  auto image = object_image(*obj);

  alignas(T) unsigned char storage2[sizeof(T)];
  std::memset(storage2, 0x5A, sizeof storage2);
  T* copy = new (storage2) T(*obj);
  EXPECT_EQ(to_hex(object_image(*copy)), to_hex(image)) << "copy construction";
  std::memset(storage2, 0x3C, sizeof storage2);
  copy = new (storage2) T();
  *copy = *obj;
  EXPECT_EQ(to_hex(object_image(*copy)), to_hex(image)) << "copy assignment";
  copy->~T();
  obj->~T();
  return image;
}

bool all_zero(const std::vector<std::byte>& image, size_t first, size_t last) {
  for (size_t i = first; i <= last; ++i)
    if (image[i] != std::byte{0}) return false;
  return true;
}

}  // namespace

TEST(RecordLayout, ConfigurationImageHasNoStrayBytes) {
  const auto image = image_over_garbage<zelk::zelk_mc_conf_t>();
  ASSERT_EQ(image.size(), 612u);
  // alignment gaps and the undescribed storage before _deprecated_60
  const std::pair<size_t, size_t> zero_ranges[] = {{73, 75},   {120, 123}, {181, 183}, {286, 287}, {293, 295},
                                                   {316, 351}, {373, 375}, {433, 435}, {441, 443}, {465, 467},
                                                   {545, 547}, {561, 563}, {577, 579}, {586, 587}, {609, 611}};
  for (auto [first, last] : zero_ranges) EXPECT_TRUE(all_zero(image, first, last)) << first << ".." << last;
  // the three phase current ADC offsets open the undescribed block before speed_kp
  EXPECT_EQ(to_hex({image.begin() + 304, image.begin() + 316}), "000800000008000000080000");
  // the member part of the image agrees with the byte form where both are 4-byte aligned floats
  const auto bytes = bytes_of(zelk::zelk_mc_conf_t{});
  EXPECT_EQ(to_hex({image.begin() + 16, image.begin() + 20}), to_hex({bytes.begin() + 4, bytes.begin() + 8}));
}

TEST(RecordLayout, SmallRecordImagesHaveNoStrayBytes) {
  {
    const auto image = image_over_garbage<gw_configuration>();
    EXPECT_EQ(to_hex(image), to_hex(std::string(64, '0') + "01000000 03000000"));
  }
  {
    const auto image = image_over_garbage<zelk::feed_state_t>();
    EXPECT_TRUE(all_zero(image, 24, 27));
    EXPECT_TRUE(all_zero(image, 48, 51));
  }
  {
    const auto image = image_over_garbage<zelk::mc_sample_t>();
    EXPECT_TRUE(all_zero(image, 0, 55));
  }
  {
    const auto image = image_over_garbage<zelk::mc_sample_spec_t>();
    EXPECT_EQ(to_hex(image), to_hex("00000000 0000 00 00 01000000"));
  }
  {
    const auto image = image_over_garbage<zelk::fault_context_t>();
    EXPECT_TRUE(all_zero(image, 0, 7));
  }
  {
    const auto image = image_over_garbage<zelk::motor_hw_params_t>();
    EXPECT_EQ(to_hex({image.begin() + 12, image.begin() + 16}), "00000100");
  }
  {
    const auto image = image_over_garbage<zelk::icmu_calib_configuration>();
    EXPECT_TRUE(all_zero(image, 0, 23));
  }
  {
    const auto image = image_over_garbage<zelk::initial_sim_state_t>();
    EXPECT_EQ(image.size(), 116u);
    EXPECT_TRUE(all_zero(image, 113, 115));
  }
  image_over_garbage<zelk::env_state_t>();
  image_over_garbage<zelk::initial_state_t>();
}
