// The updater against a scripted device: every payload it sends is recorded and answered by
// the test's own lambdas. Update files are built here, header word by header word.
#include <ZelkAppUpdater.hpp>

#include <app_utils/exception.hpp>
#include <app_utils/string_utils.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_kinds.hpp"
#include "thrown_text.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::byte>;
using testing::ElementsAre;
using testing::HasSubstr;
using zelk::ZelkAppUpdater;
using zelk_test::AddressSpaceBound;
using zelk_test::FifoReleaser;

// Identity string the simulated device reports and the tests pass as the installed one. The part
// before the first '|' holds name, version and hardware: the updater prints 1.2.3 from it as the
// app version, and the package check looks for h725 in it.
constexpr const char* kDevice = "zelk_mc-1.2.3-h725|gcc|2026-12-01|4f2a9c1|knee|00112233445566778899aabb";

// Bit by bit, independent of the table-driven one under test.
std::uint32_t reference_crc32(const std::byte* data, std::size_t size) {
  // Standard reflected CRC-32: the register starts with all bits set and is inverted at the end.
  // Empty input therefore gives 0, which the package of 32 header bytes below relies on.
  std::uint32_t r = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    r ^= static_cast<std::uint32_t>(data[i]);
    // The lowest bit decides before it is shifted out: a 1 mixes in the reflected polynomial, a 0
    // only shifts.
    for (int k = 0; k < 8; ++k) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
  }
  return ~r;
}

// Writes in place, lowest byte first, so `b` must already reach offset + 4. Putting 0x483 at 28
// stores 83 04 00 00 there.
void put_le32(bytes& b, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<std::byte>(v >> (8 * i));
}

// The byte is widened to 32 bits before the shift; shifting a std::byte would push its bits out
// and lose the upper three bytes of the word.
std::uint32_t get_le32(const bytes& b, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[offset + i]) << (8 * i);
  return v;
}

// The defaults make a package that passes for kDevice, so a test changes just the field it is
// about. Designated initializers must keep the order of these fields.
struct UpdateFile {
  std::uint32_t platform = 0x483;
  std::size_t payload_size = 100;
  // Anything but 0 here makes the package check refuse the file as invalid.
  std::uint32_t valid = 0;
  // Flips the lowest bit of the stored CRC and leaves the payload as it is, so that nothing but
  // the CRC comparison can fail.
  bool corrupt_crc = false;

  // A 40-byte header, then the payload.
  bytes build() const {
    // The vector starts zeroed, so header words not written below stay 0. With the default payload
    // the file has 140 bytes and goes out as two chunks, 128 and 12 bytes.
    bytes b(40 + payload_size);
    for (std::size_t i = 0; i < payload_size; ++i) b[40 + i] = static_cast<std::byte>(i * 7 + 1);
    // Words the package check depends on: the valid flag at 0, the payload's offset at 4, its size
    // at 12, its CRC at 20 and the platform code at 28. The CRC covers the payload alone, so a
    // test may patch the header without computing it again.
    put_le32(b, 0, valid);
    put_le32(b, 4, 40);
    put_le32(b, 12, static_cast<std::uint32_t>(payload_size));
    put_le32(b, 20, reference_crc32(b.data() + 40, payload_size) ^ (corrupt_crc ? 1u : 0u));
    put_le32(b, 24, 0x1234);
    put_le32(b, 28, platform);
    put_le32(b, 36, 0x200);
    return b;
  }
};

// i * 13 alone repeats after 256 bytes, that is after two chunks, and a chunk stored two places
// off would look right. Adding i / 256 shifts each block of 256: byte 0 is 0, byte 256 is 1.
bytes pattern(std::size_t size) {
  bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::byte>(i * 13 + i / 256);
  return b;
}

// Five bytes: the message id, then a signed 32-bit result, lowest byte first. An error code of -1
// goes out as FF FF FF FF.
bytes reply(std::uint8_t id, std::int32_t value) {
  bytes b(5);
  b[0] = static_cast<std::byte>(id);
  put_le32(b, 1, static_cast<std::uint32_t>(value));
  return b;
}

// The text follows the id directly and has no terminator: its length comes from the payload's
// size.
bytes text_reply(std::uint8_t id, std::string_view text) {
  bytes b{static_cast<std::byte>(id)};
  for (char c : text) b.push_back(static_cast<std::byte>(c));
  return b;
}

// Plays a device that does not answer, by the sign of the timeout: a positive one throws
// TimeoutException, zero or a negative one returns an empty payload. 200 ms throws, -1000 ms gives
// {}. Tests that expect one or the other depend on the sign the updater passes.
bytes silence(std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) ZELK_THROW_AS(zelk::TimeoutException, "no reply");
  return {};
}

// Copies the pieces into strings, so the result outlives `text`. The callers expect no empty entry
// after the closing newline, since they compare back() with the last printed line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto line : app_utils::strutils::split('\n', text)) out.emplace_back(line);
  return out;
}

// A device that records what it is sent. Each request goes to `answer`; the default device
// answers the version request, erases, and writes chunks into `image` after checking them.
class ScriptedDevice : public testing::Test {
 protected:
  using answer_t = std::function<bytes(const bytes&, std::chrono::milliseconds)>;

  // The first callable sends without an answer, the second sends and returns the reply; both
  // record into `sent`, so its order is the order of all traffic. They use members declared
  // further down, so they may run only once the fixture is fully built.
  ZelkAppUpdater updater{
      [this](std::span<const std::byte> p) { sent.emplace_back(p.begin(), p.end()); },
      [this](std::span<const std::byte> p, std::chrono::milliseconds timeout) {
        // Recorded before the answer is made: an answer lambda that looks at ids() already finds
        // the current request there, and the first request sees a size of 1.
        sent.emplace_back(p.begin(), p.end());
        return answer(sent.back(), timeout);
      }};

  std::vector<bytes> sent;
  bytes image;
  std::string version_text = kDevice;
  // Called with the number of earlier attempts at that index. An empty result lets write_chunk
  // take the chunk as usual; anything else is returned as the reply and the chunk is not stored.
  std::function<bytes(std::uint16_t index, int attempt)> chunk_answer;  // optional override
  // One counter for every value a 16-bit index can have, so write_chunk can index it without a
  // range check. A test that sends several files has to reset it.
  std::vector<int> attempts = std::vector<int>(65536, 0);

  // Takes a chunk message apart: id at 0, index at 1 and 2, CRC of the data at 3 to 6, data length
  // at 7, data from 8. The checks are EXPECTs, so a bad field is reported and the upload still
  // runs on.
  bytes write_chunk(const bytes& m) {
    EXPECT_GE(m.size(), 8u);
    const auto index = static_cast<std::uint16_t>(static_cast<unsigned>(m[1]) |
                                                  static_cast<unsigned>(m[2]) << 8);
    const auto n = static_cast<std::size_t>(m[7]);
    EXPECT_EQ(m.size(), 8 + n);
    EXPECT_LE(n, 128u);
    EXPECT_EQ(get_le32(m, 3), reference_crc32(m.data() + 8, n)) << "chunk " << index;
    // Counts refused attempts too, as it comes before the override. The first try of an index sees
    // attempt 0.
    const int attempt = attempts[index]++;
    if (chunk_answer) {
      auto r = chunk_answer(index, attempt);
      if (!r.empty()) return r;
    }
    // Grows the image, never cuts it, so a chunk sent again leaves later ones in place. For a
    // 385-byte file the last chunk has index 3 and n = 1, which gives 3 * 128 + 1 = 385 bytes.
    if (image.size() < index * 128u + n) image.resize(index * 128u + n);
    std::copy(m.begin() + 8, m.end(), image.begin() + index * 128);
    // A chunk is acknowledged with its own index; a negative value in the same place would be an
    // error code. Even index 65535 stays positive in the 32-bit result.
    return reply(3, index);
  }

  // Looks up version_text and chunk_answer at the time of the request, so a test can change them
  // without replacing the whole device. Ids it does not know count as unanswered, with the result
  // depending on the timeout's sign.
  answer_t answer = [this](const bytes& m, std::chrono::milliseconds timeout) -> bytes {
    switch (static_cast<int>(m.at(0))) {
      case 230: return text_reply(230, version_text);
      case 2: return reply(2, 0);
      case 3: return write_chunk(m);
      default: return silence(timeout);
    }
  };

  // Payload ids in the order sent.
  std::vector<int> ids() const {
    std::vector<int> out;
    for (const auto& m : sent) out.push_back(static_cast<int>(m.at(0)));
    return out;
  }
  // Counts chunk messages, repeated attempts included, so it equals the number of chunks only when
  // none was refused.
  std::size_t chunks_sent() const {
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const bytes& m) {
      return m.at(0) == std::byte{3};
    }));
  }
};

// ---------------------------------------------------------------- chunks

TEST_F(ScriptedDevice, FileGoesOutIn128ByteChunks) {
  struct SizeCase {
    std::size_t size;
    std::size_t chunks;
    std::size_t last_chunk;
  };
  // Sizes on both sides of a chunk border: 384 is exactly three chunks and must not be followed by
  // an empty fourth, 385 needs a fourth with one byte.
  for (const SizeCase c : {SizeCase{128, 1, 128}, {384, 3, 128}, {385, 4, 1}, {1, 1, 1},
                           {129, 2, 1}}) {
    // All cases share one fixture, and the image only grows: without the reset, the 1-byte case
    // would still hold the 385 bytes of an earlier one.
    sent.clear();
    image.clear();
    std::fill(attempts.begin(), attempts.end(), 0);
    const auto data = pattern(c.size);
    ASSERT_TRUE(updater.transmit_app_in_chunks(data)) << c.size;
    ASSERT_EQ(sent.size(), c.chunks) << c.size;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i][0], std::byte{3});
      // The index equals the position in `sent` because this device takes each chunk at the first
      // attempt.
      EXPECT_EQ(static_cast<unsigned>(sent[i][1]) | static_cast<unsigned>(sent[i][2]) << 8, i);
    }
    EXPECT_EQ(static_cast<std::size_t>(sent.back()[7]), c.last_chunk) << c.size;
    EXPECT_EQ(image, data) << c.size;
  }
  sent.clear();
  // No data is a success without a single message, not an error.
  EXPECT_TRUE(updater.transmit_app_in_chunks({}));
  EXPECT_TRUE(sent.empty());
}

TEST_F(ScriptedDevice, ChunkMessageLayout) {
  // Three bytes keep the whole message in view: id 3, index 0 in two bytes, four CRC bytes with
  // the lowest first, length 3, then the data.
  const bytes data{std::byte{0xAA}, std::byte{0xBB}, std::byte{0xCC}};
  ASSERT_TRUE(updater.transmit_app_in_chunks(data));
  const auto crc = reference_crc32(data.data(), data.size());
  EXPECT_THAT(sent.at(0), ElementsAre(std::byte{3}, std::byte{0}, std::byte{0},
                                      static_cast<std::byte>(crc), static_cast<std::byte>(crc >> 8),
                                      static_cast<std::byte>(crc >> 16),
                                      static_cast<std::byte>(crc >> 24), std::byte{3},
                                      std::byte{0xAA}, std::byte{0xBB}, std::byte{0xCC}));
}

TEST_F(ScriptedDevice, FiveRefusalsPassAndTheCountRestarts) {
  // Every chunk is refused five times (flash error), then taken.
  chunk_answer = [](std::uint16_t, int attempt) { return attempt < 5 ? reply(3, -1) : bytes{}; };
  // The line for each failed attempt goes to stderr, while the final failure of an upload goes to
  // stdout; the tests capture them apart.
  testing::internal::CaptureStderr();
  const auto data = pattern(300);
  EXPECT_TRUE(updater.transmit_app_in_chunks(data));
  const auto errors = lines_of(testing::internal::GetCapturedStderr());
  // 300 bytes are three chunks (128, 128, 44), each sent 5 + 1 times: 18 messages and 15 error
  // lines. With a count kept over the whole file, the sixth refusal would already have ended the
  // upload within chunk 1.
  EXPECT_EQ(sent.size(), 18u);
  EXPECT_EQ(image, data);
  EXPECT_EQ(errors.size(), 15u);
  EXPECT_EQ(errors.front(), "error: -1 received at index 0");
  EXPECT_EQ(errors.back(), "error: -1 received at index 2");
}

// The other side of the limit above: a sixth refusal of the same chunk gives up, and no seventh
// message is sent. The closing line names the chunk's index and the number of chunks, here 0 / 1
// for 128 bytes.
TEST_F(ScriptedDevice, SixRefusalsEndTheUpload) {
  chunk_answer = [](std::uint16_t, int) { return reply(3, -4); };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(updater.transmit_app_in_chunks(pattern(128)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error: 6 attempts failed when transmitting binary update chunk # 0 / 1\n");
  EXPECT_EQ(sent.size(), 6u);
}

TEST_F(ScriptedDevice, ChunkReplyDiagnostics) {
  struct DiagnosticCase {
    std::uint16_t index;
    std::function<bytes(std::chrono::milliseconds)> device;
    bool accepted;
    const char* error_line;
  };
  // One attempt each, without the retry loop. A negative result is an error code, any other is
  // compared with the index sent. Index 26 shows the number formats: hexadecimal 1a in the index
  // messages, decimal 26 next to an error code.
  const DiagnosticCase cases[] = {
      {0, [](auto) { return reply(3, 0); }, true, ""},
      {0, [](auto) { return reply(230, 0); }, false, "message id (GetVersion) does not match."},
      {0, [](auto) { return reply(99, 0); }, false,
       "message id (<INVALID ENUM VALUE>) does not match."},
      {0, [](auto) { return reply(3, 1); }, false, "wrong index: 1 received, 0 expected."},
      {26, [](auto) { return reply(3, 27); }, false, "wrong index: 1b received, 1a expected."},
      {26, [](auto) { return reply(3, -4); }, false, "error: -4 received at index 26"},
      {26, [](auto t) { return silence(t); }, false, "index 1a: no response."},
  };
  for (const auto& c : cases) {
    // Holds `c` by reference, so it is good for this round of the loop only; the next round or the
    // code after the loop replaces it before another request is made.
    answer = [&](const bytes&, std::chrono::milliseconds t) { return c.device(t); };
    testing::internal::CaptureStderr();
    // The replaced device ignores the request, so a single byte is enough as chunk data. In the
    // silent case the positive timeout makes the device throw, and the call must turn that into
    // false and a printed line.
    EXPECT_EQ(updater.send_and_process_app_chunk(c.index, bytes{std::byte{3}}), c.accepted);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.accepted ? "" : std::string(c.error_line) + "\n");
  }
  // A reply too short for id and result is refused by the reader.
  answer = [](const bytes&, auto) { return bytes{std::byte{3}, std::byte{0}}; };
  // Two bytes where the id and the result need five: this ends in an exception, unlike a wrong id
  // or index, which gives false.
  try {
    updater.send_and_process_app_chunk(0, bytes{std::byte{3}});
    ADD_FAILURE() << "no exception";
  } catch (const app_utils::Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("exceeding buffer capacity"));
  }
  // The chunk is asked for within 200 ms.
  answer = [](const bytes&, std::chrono::milliseconds t) {
    EXPECT_EQ(t, 200ms);
    return reply(3, 0);
  };
  EXPECT_TRUE(updater.send_and_process_app_chunk(0, bytes{std::byte{3}}));
}

TEST_F(ScriptedDevice, OversizedDataIsNotSent) {
  testing::internal::CaptureStdout();
  // 65536 chunks of 128 bytes are 8388608 bytes. One byte more would need chunk index 65536, which
  // does not fit the two index bytes of the message and would come out as 0.
  EXPECT_FALSE(updater.transmit_app_in_chunks(bytes(ZelkAppUpdater::max_update_size + 1)));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("too large"));
  EXPECT_TRUE(sent.empty());
}

TEST_F(ScriptedDevice, LargestFileUsesEveryIndexOnce) {
  const auto data = pattern(ZelkAppUpdater::max_update_size);
  ASSERT_TRUE(updater.transmit_app_in_chunks(data));
  // 65536 messages and a complete image mean that no index was skipped or sent twice; the last
  // one, 65535, is the highest the message can carry.
  EXPECT_EQ(sent.size(), 65536u);
  EXPECT_EQ(attempts[65535], 1);
  EXPECT_EQ(image, data);
}

// ---------------------------------------------------------------- erase

TEST_F(ScriptedDevice, EraseAnswers) {
  // For an erase, a result of 0 or below passes, -3 included, and a positive one fails with its
  // code. A reply with another id is refused and that id is printed as a character.
  struct EraseCase {
    std::function<bytes(std::chrono::milliseconds)> device;
    bool ok;
    const char* line;
  };
  const EraseCase cases[] = {
      {[](auto) { return reply(2, 0); }, true, ""},
      {[](auto) { return reply(2, -3); }, true, ""},
      {[](auto) { return reply(2, 5); }, false, "failed: (error code 5)\n"},
      {[](auto t) { return silence(t); }, false, "error: no response.\n"},
      {[](auto) { return reply('A', 0); }, false, "failed: bad response from board (A)\n"},
  };
  for (const auto& c : cases) {
    answer = [&](const bytes& m, std::chrono::milliseconds t) {
      // The request is the bare id. Its timeout is positive, so a silent device throws, and
      // erase_old_update has to turn that into its "no response" line and false.
      EXPECT_EQ(m, bytes{std::byte{2}});
      EXPECT_EQ(t, 15000ms);
      return c.device(t);
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(updater.erase_old_update(), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

// ---------------------------------------------------------------- package check

TEST(UpdatePackage, HeaderCrcAndTarget) {
  struct PackageCase {
    const char* what;
    bytes file;
    const char* installed;
    const char* line;  // "" for a package that passes
  };
  // 31 bytes, one short of what the check needs; header_only below is the matching case that
  // passes with exactly 32.
  auto truncated = UpdateFile{}.build();
  truncated.resize(31);
  // The file holds 100 payload bytes and claims 101, so the payload would end at 141 in a file of
  // 140 bytes.
  auto past_end = UpdateFile{}.build();
  put_le32(past_end, 12, 101);
  // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which lies well inside the file. A bounds check that
  // adds the two words without widening them would let this package through and read far outside
  // the buffer.
  auto wrapping = UpdateFile{}.build();
  put_le32(wrapping, 4, 0xFFFFFFF0u);
  put_le32(wrapping, 12, 0x20u);
  auto header_only = bytes(32);
  put_le32(header_only, 28, 0x483);  // empty payload at offset 0: CRC 0
  // Apart from the two files that are only headers or cut short, a case differs from a sound
  // package in one respect, so its line shows which check stopped it. 0x484 is printed in decimal,
  // 1156. The last two identities fail because they have no '|' to end the device name.
  const PackageCase cases[] = {
      {"h725 device", UpdateFile{}.build(), kDevice, ""},
      {"h723 device", UpdateFile{}.build(), "zelk_mc-1.2.3-h723|x", ""},
      {"32 header bytes are enough", header_only, kDevice, ""},
      {"short file", truncated, kDevice, "failed: file is invalid"},
      {"valid flag set", UpdateFile{.valid = 1}.build(), kDevice, "failed: file is invalid"},
      {"payload past the end", past_end, kDevice, "failed: file is invalid"},
      {"offset plus size wraps", wrapping, kDevice, "failed: file is invalid"},
      {"crc", UpdateFile{.corrupt_crc = true}.build(), kDevice,
       "failed: file is corrupted (crc mismatch)"},
      {"unknown platform", UpdateFile{.platform = 0x484}.build(), kDevice,
       "error: update targets 1156 platform, which is unknown"},
      {"other target", UpdateFile{.platform = 0x469}.build(), kDevice,
       "failed: update targets : g474, not current device \"zelk_mc-1.2.3-h725\""},
      {"no identity", UpdateFile{}.build(), "zelk_mc-1.2.3-h725",
       "error: failed to parse current device name (zelk_mc-1.2.3-h725)"},
      {"nothing installed", UpdateFile{}.build(), "",
       "error: failed to parse current device name ()"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // The expected result follows from the line: an empty one means that the package passes and
    // nothing at all is printed.
    EXPECT_EQ(zelk::check_update_package(c.file, c.installed), std::string(c.line).empty())
        << c.what;
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string(c.line).empty() ? "" : std::string(c.line) + "\n") << c.what;
  }
}

TEST(UpdatePackage, PlatformNames) {
  // One platform code may stand for several boards, which is why the same package passes for an
  // h725 and an h723 device above. ElementsAre fixes the order of the names too.
  EXPECT_THAT(bootlink::name_from_code.at(0x483), ElementsAre("h725", "h723"));
  EXPECT_THAT(bootlink::name_from_code.at(0x469), ElementsAre("g474"));
  EXPECT_THAT(bootlink::name_from_code.at(0x421), ElementsAre("f446"));
}

// ---------------------------------------------------------------- files

class UpdateFiles : public ScriptedDevice {
 protected:
  // The folder's name holds the test's name and the process id, so tests running side by side do
  // not share files. It is emptied first in case an earlier process with the same id left one
  // behind.
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    m_dir = std::filesystem::temp_directory_path() /
            ("zelk_updater_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the links to devices
  // made by some tests are no trouble here.
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // The temporary stream closes at the end of its statement, so the contents are in the file
  // before the path is returned. `name` may include a folder, which must exist by then; a file of
  // the same name is replaced.
  std::string write(const std::string& name, const bytes& contents) {
    const auto path = m_dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(contents.data()),
               static_cast<std::streamsize>(contents.size()));
    return path.string();
  }

  // upload_firmware with its console output.
  std::pair<bool, std::vector<std::string>> upload(const std::string& path,
                                                   const std::string& installed = kDevice) {
    // Meant for calls that return. An exception from upload_firmware would leave the capture
    // running, so the tests that expect one capture the output themselves.
    testing::internal::CaptureStdout();
    const bool ok = updater.upload_firmware(path, installed);
    return {ok, lines_of(testing::internal::GetCapturedStdout())};
  }

  std::filesystem::path m_dir;
};

TEST_F(UpdateFiles, UploadChecksErasesAndSends) {
  // 40 header bytes and 300 of payload are 340, sent as 128 + 128 + 84. The caller hands over the
  // installed identity, so the messages start with the erase and there is no version request.
  const auto file = UpdateFile{.payload_size = 300}.build();
  const auto [ok, lines] = upload(write("zelk_mc-1.3.0-h725.update", file));
  EXPECT_TRUE(ok);
  EXPECT_THAT(lines, ElementsAre("checking update package...", "  ...update package ok",
                                 "erasing old update package...", "  ...erase successful",
                                 "sending new update package...",
                                 "  ...successfully sent 340 bytes"));
  EXPECT_THAT(ids(), ElementsAre(2, 3, 3, 3));
  EXPECT_EQ(image, file);  // header included
}

TEST_F(UpdateFiles, NameChecksFailBeforeAnythingIsSent) {
  const auto file = UpdateFile{}.build();
  struct NameCase {
    const char* name;
    const char* installed;
    const char* line;
  };
  // The contents are sound in all cases, so the name alone is at fault. The single expected line
  // also shows that the names are compared before the package check announces itself.
  const NameCase cases[] = {
      {"zelk_gw-1.3.0-h725.update", kDevice,
       "error: the software the update describes does not match what is currently installed: "
       "zelk_gw (new) vs zelk_mc (current)"},
      {"zelk_mc-1.3.0-h723.update", kDevice,
       "error: the board hardware does not match: h723 (new) vs h725 (current)"},
      {"zelk_mc-1.3.0-h725.bin", kDevice,
       "error: file extension unknown - expects file ending in '.update', not: "
       "zelk_mc-1.3.0-h725.bin"},
  };
  for (const auto& c : cases) {
    const auto [ok, lines] = upload(write(c.name, file), c.installed);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_THAT(lines, ElementsAre(c.line)) << c.name;
  }
  // An unreadable identity prints the exception's text.
  const auto [ok, lines] = upload(write("firmware.update", file));
  EXPECT_FALSE(ok);
  EXPECT_THAT(lines.back(), HasSubstr("bad version format: firmware"));
  EXPECT_TRUE(sent.empty());
}

TEST_F(UpdateFiles, Stm32PrefixedPlatformTakesTheFile) {
  // The device calls its board stm32h725 and the file says h725: the prefix does not count as a
  // mismatch. The package check passes as well, since the identity contains h725.
  const auto [ok, lines] = upload(write("zelk_mc-1.3.0-h725.update", UpdateFile{}.build()),
                                  "zelk_mc-1.2.3-stm32h725|gcc|t|g|n|id");
  EXPECT_TRUE(ok);
  // The package check still wants the device's identity to hold a target name.
  sent.clear();
  // The prefix does not loosen the comparison itself: an h723 file is still refused for an h725
  // board, before the erase.
  const auto [ok2, lines2] = upload(write("zelk_mc-1.3.0-h723.update", UpdateFile{}.build()),
                                    "zelk_mc-1.2.3-stm32h725|gcc|t|g|n|id");
  EXPECT_FALSE(ok2);
  EXPECT_TRUE(sent.empty());
}

TEST_F(UpdateFiles, ForceSkipsOnlyTheNameChecks) {
  const auto path = write("anything.bin", UpdateFile{}.build());
  {
    // This name has neither the extension nor a version, so it passes only through the marker,
    // which is cut off before the file is opened. The 140 bytes make one erase and two chunks.
    const auto [ok, lines] = upload(path + "#force");
    EXPECT_TRUE(ok);
    EXPECT_THAT(ids(), ElementsAre(2, 3, 3));
  }
  sent.clear();
  {
    // Another target in the header is still refused, before anything is sent.
    const auto other = write("zelk_gw.bin", UpdateFile{.platform = 0x469}.build());
    const auto [ok, lines] = upload(other + "#force");
    EXPECT_FALSE(ok);
    EXPECT_THAT(lines.back(), HasSubstr("failed: update targets : g474"));
    EXPECT_TRUE(sent.empty());
  }
  {
    // The CRC check belongs to the package, not to the name, so the marker does not turn it off.
    // `sent` is still empty from the block before.
    const auto corrupted = write("c.bin", UpdateFile{.corrupt_crc = true}.build());
    const auto [ok, lines] = upload(corrupted + "#force");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(sent.empty());
  }
}

TEST_F(UpdateFiles, MissingFileThrows) {
  testing::internal::CaptureStdout();
  try {
    // Called directly rather than through upload(), because the exception would skip the end of
    // the capture there.
    updater.upload_firmware((m_dir / "zelk_mc-1.3.0-h725.update").string(), kDevice);
    ADD_FAILURE() << "no exception";
  } catch (const app_utils::Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("load_file():"));
    EXPECT_THAT(e.what(), HasSubstr("invalid file: " + (m_dir / "zelk_mc-1.3.0-h725.update").string()));
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sent.empty());
}

TEST_F(UpdateFiles, FileAbove8MiBIsRefusedUnsent) {
  // Header and payload together are 8388609 bytes, one over the limit; the limit counts the whole
  // file, since the header is sent too.
  auto big = UpdateFile{.payload_size = ZelkAppUpdater::max_update_size - 40 + 1}.build();
  const auto path = write("zelk_mc-1.3.0-h725.update", big);
  {
    const auto [ok, lines] = upload(path);
    EXPECT_FALSE(ok);
    // The size line stands alone, so the file is refused before the package check starts.
    EXPECT_THAT(lines, ElementsAre(HasSubstr("error: update file is too large (8388609 bytes")));
  }
  testing::internal::CaptureStdout();
  // The flags are, in order: install the application, install the boot loader, check the version
  // afterwards. Although an installation is asked for, the refused file stops everything, the
  // version request included.
  EXPECT_FALSE(updater.update_firmware(path, true, false, false));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("too large"));
  EXPECT_TRUE(sent.empty());

  // Exactly 8 MiB still goes.
  big.resize(ZelkAppUpdater::max_update_size);
  // The resize cut one payload byte, so the stored size and CRC no longer fit; without both
  // updates the package check would refuse the file before its size could be tried.
  put_le32(big, 12, static_cast<std::uint32_t>(big.size() - 40));
  put_le32(big, 20, reference_crc32(big.data() + 40, big.size() - 40));
  const auto [ok, lines] = upload(write("zelk_mc-1.3.0-h725.update", big));
  EXPECT_TRUE(ok);
  EXPECT_EQ(chunks_sent(), 65536u);
}

// What a path names, as update_firmware takes it: the file, and the marker after its name. A
// path the updater refuses sends nothing at all, not even the version request; the device here
// fails the case at the first request, before a file that never ends could be read.
TEST_F(UpdateFiles, WhatAPathNames) {
  const auto sound = UpdateFile{}.build();
  constexpr const char* name = "zelk_mc-1.3.0-h725.update";
  // The entries inside these folders share one valid update name, so the kind of entry or the '#'
  // in the folder's name makes the difference, not the file name.
  for (const char* folder : {"zero", "fifo", "dir", "build#2", "f#force"})
    std::filesystem::create_directory(m_dir / folder);
  std::filesystem::create_symlink("/dev/zero", m_dir / "zero" / name);
  ASSERT_EQ(::mkfifo((m_dir / "fifo" / name).c_str(), 0600), 0);
  std::filesystem::create_directory(m_dir / "dir" / name);
  const auto in_hash_folder = write(std::string("build#2/") + name, sound);
  const auto other_software = write("f#force/zelk_gw-1.3.0-h725.update", sound);
  const auto plain = write(name, sound);
  const auto dir = m_dir.string();

  // `sent` is a full upload, `printed` a false result with a message after the version request.
  // The other two are exceptions raised before any request, kept apart because a NUL in the path
  // must give std::invalid_argument.
  enum class outcome { sent, printed, thrown, invalid_argument };
  struct PathCase {
    const char* what;
    std::string path;
    outcome result;
    std::string text;  // the last printed line, or the exception's text
  };
  // The marker counts only at the very end of the path: in a folder's name it leaves the name
  // checks on, and the zelk_gw file is refused until "#force" follows the file name. The explicit
  // length 2 keeps the NUL in the string, where a plain literal would end at it; the message shows
  // it as a backslash and a zero.
  const PathCase cases[] = {
      {"link to /dev/zero", dir + "/zero/" + name, outcome::thrown,
       "update file is not a regular file: " + dir + "/zero/" + name},
      {"FIFO", dir + "/fifo/" + name, outcome::thrown,
       "update file is not a regular file: " + dir + "/fifo/" + name},
      {"directory", dir + "/dir/" + name, outcome::thrown,
       "update file is not a regular file: " + dir + "/dir/" + name},
      {"NUL in the path", plain + std::string("\0x", 2), outcome::invalid_argument,
       "update file path holds a NUL character: " + plain + "\\0x"},
      {"'#' in a folder", in_hash_folder, outcome::sent, "  ...successfully sent 140 bytes"},
      {"'#force' in a folder", other_software, outcome::printed,
       "error: the software the update describes does not match what is currently installed: "
       "zelk_gw (new) vs zelk_mc (current)"},
      {"'#force' after the name", other_software + "#force", outcome::sent,
       "  ...successfully sent 140 bytes"},
      {"'#force' after '.update'", plain + "#force", outcome::sent,
       "  ...successfully sent 140 bytes"},
      {"'#force' after the name in a '#' folder", in_hash_folder + "#force", outcome::sent,
       "  ...successfully sent 140 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    image.clear();
    std::fill(attempts.begin(), attempts.end(), 0);
    const bool refused = c.result == outcome::thrown || c.result == outcome::invalid_argument;
    // Has to be a copy: the lambda assigned to `answer` next calls it, and a reference would make
    // that lambda call itself without end.
    answer_t device = answer;
    answer = [&](const bytes& m, std::chrono::milliseconds timeout) -> bytes {
      // Thrown as a logic_error, this lands in the general handler below, and its text then fails
      // the comparison with the expected one.
      if (refused) throw std::logic_error("a refused path sent a request");
      return device(m, timeout);
    };
    testing::internal::CaptureStdout();
    std::string error;
    bool ok = false;
    try {
      // With all flags off the call uploads and installs nothing. Unlike upload_firmware it asks
      // the device for the installed identity itself, hence the leading 230 in the ids below.
      ok = updater.update_firmware(c.path, false, false, false);
    } catch (const std::invalid_argument& e) {
      // Caught before its base class std::exception; the prefix keeps the type visible when the
      // texts are compared.
      error = "invalid_argument: " + std::string(e.what());
    } catch (const std::exception& e) {
      error = e.what();
    }
    const auto out = testing::internal::GetCapturedStdout();
    const auto lines = lines_of(out);
    // Put back before the round ends, since the replacement refers to locals of this round.
    answer = device;
    switch (c.result) {
      case outcome::sent:
      case outcome::printed:
        EXPECT_EQ(error, "");
        EXPECT_EQ(ok, c.result == outcome::sent);
        EXPECT_EQ(lines.back(), c.text);
        break;
      case outcome::thrown:
        EXPECT_THAT(error, HasSubstr(c.text));
        EXPECT_EQ(out, "");
        break;
      case outcome::invalid_argument:
        EXPECT_EQ(error, "invalid_argument: " + c.text);
        EXPECT_EQ(out, "");
        break;
    }
    if (c.result == outcome::sent) {
      EXPECT_THAT(ids(), ElementsAre(230, 2, 3, 3));
      EXPECT_EQ(image, sound);
    } else if (c.result == outcome::printed) {
      // The version request is needed to compare the names, so it goes out even for a file that is
      // then refused; the erase does not.
      EXPECT_THAT(ids(), ElementsAre(230));
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

// upload_firmware refuses the same files on its own, without opening a FIFO (its open would
// wait for a writer) and without reading from a device.
TEST_F(UpdateFiles, UploadReadsRegularFilesOnly) {
  constexpr const char* name = "zelk_mc-1.3.0-h725.update";
  for (const char* folder : {"null", "fifo"}) std::filesystem::create_directory(m_dir / folder);
  // Reading /dev/null would end at once with no data, so only a check of the file's kind can give
  // the expected message.
  std::filesystem::create_symlink("/dev/null", m_dir / "null" / name);
  const auto fifo = (m_dir / "fifo" / name).string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto plain = write(name, UpdateFile{}.build());
  FifoReleaser releaser(fifo);

  for (const auto& path : {(m_dir / "null" / name).string(), fifo}) {
    testing::internal::CaptureStdout();
    // The empty output checked below shows that the refusal comes before the package check prints
    // its first line.
    EXPECT_THAT(thrown_text([&] { updater.upload_firmware(path, kDevice); }),
                HasSubstr("update file is not a regular file: " + path));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << path;
  }
  // Read after both calls: 0 means that the FIFO was never opened for reading during them.
  EXPECT_EQ(releaser.readers(), 0);
  testing::internal::CaptureStdout();
  // `plain` itself is a sound update, so the NUL and what follows it are the sole reason for the
  // refusal.
  EXPECT_EQ(thrown_text<std::invalid_argument>(
                [&] { updater.upload_firmware(plain + std::string("\0x", 2), kDevice); }),
            "update file path holds a NUL character: " + plain + "\\0x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(sent.empty());
}

// A regular file may read on past the size it states (a kernel file states 0): the read stops
// at the bound and nothing is sent.
TEST_F(UpdateFiles, ReadStopsAtTheBound) {
  constexpr const char* endless = "/proc/self/pagemap";  // 8 bytes per page of address space
  if (!std::filesystem::is_regular_file(endless)) GTEST_SKIP() << endless << " is not here";
  testing::internal::CaptureStdout();
  std::string error;
  // Starts as true so that a call that throws, and so never assigns it, cannot satisfy the
  // EXPECT_FALSE below.
  bool ok = true;
  {
    // Held just for the upload: the block ends it before the captured output is read and compared.
    const AddressSpaceBound bound;
    try {
      // The marker is needed to get as far as reading, since "pagemap" is no update name.
      ok = updater.upload_firmware(std::string(endless) + "#force", kDevice);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // The text says "more than" because reading stopped at the bound and the full size is not known;
  // a file that states its size gets the exact number, as in the 8 MiB test. The path is printed
  // without its marker.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error: update file is too large (more than 8388608 bytes, at most 8388608 bytes fit "
            "in 65536 chunks): /proc/self/pagemap\n");
  EXPECT_EQ(error, "");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(sent.empty());
}

// ---------------------------------------------------------------- install and update

TEST_F(ScriptedDevice, PlainBootLinkCommands) {
  updater.jump_to_bootloader(bootlink::BootKey::update_app);
  updater.jump_to_bootloader(bootlink::BootKey::system_bootloader);
  updater.reboot();
  // The jump is id 1 followed by the key, 2 for update_app and 1 for system_bootloader; the reboot
  // is the bare id 239.
  EXPECT_THAT(sent, ElementsAre(bytes{std::byte{1}, std::byte{2}}, bytes{std::byte{1}, std::byte{1}},
                                bytes{std::byte{239}}));
}

TEST_F(ScriptedDevice, PullVersion) {
  EXPECT_EQ(updater.pull_version(200ms), kDevice);
  // A reply with the id alone is a valid answer with an empty version, not an error.
  answer = [](const bytes&, auto) { return bytes{std::byte{230}}; };
  EXPECT_EQ(updater.pull_version(200ms), "");
  answer = [](const bytes&, auto t) { return silence(t); };
  // A silent device is reported by the sign of the timeout: a positive one lets the exception
  // through, a negative one gives an empty string. The polling after an installation builds on the
  // second form.
  EXPECT_THROW(updater.pull_version(200ms), zelk::TimeoutException);
  EXPECT_EQ(updater.pull_version(-10ms), "");
}

TEST_F(ScriptedDevice, InstallWithoutPathSendsOnlyTheJump) {
  testing::internal::CaptureStdout();
  // Without a path and without a version check there is no reason to ask for the version, so the
  // jump is the sole message, and having sent it counts as success.
  EXPECT_TRUE(updater.update_firmware("", true, false, false));
  EXPECT_THAT(lines_of(testing::internal::GetCapturedStdout()),
              ElementsAre("requesting install...", "  ...install successful"));
  EXPECT_THAT(sent, ElementsAre(bytes{std::byte{1}, std::byte{2}}));
}

TEST_F(ScriptedDevice, NothingToDo) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(updater.update_firmware("", false, false, false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(sent.empty());
}

TEST_F(ScriptedDevice, VersionCheckAfterInstall) {
  // Unchanged version: the install did not take.
  testing::internal::CaptureStdout();
  // With the last flag on, the version is read before the jump and again after it. An answer with
  // the old version settles the matter at once: there is no further request.
  EXPECT_FALSE(updater.update_firmware("", true, false, true));
  EXPECT_THAT(lines_of(testing::internal::GetCapturedStdout()),
              ElementsAre("requesting install...", "  app version is now 1.2.3",
                          "  ...install failed"));
  EXPECT_THAT(ids(), ElementsAre(230, 1, 230));

  // The device comes back after three silent answers with a new version.
  sent.clear();
  int silent = 3;
  answer = [&](const bytes& m, std::chrono::milliseconds t) -> bytes {
    if (m.at(0) == std::byte{1}) return {};
    // The current request is already recorded, so the version request has size 1, the jump 2, and
    // a size above 2 means the polling after the jump.
    if (!sent.empty() && ids().size() > 2 && silent-- > 0) {
      // The negative timeout makes silence return an empty payload instead of throwing, which lets
      // the updater ask again while the device restarts.
      EXPECT_EQ(t, -1000ms);
      return silence(t);
    }
    return text_reply(230, ids().size() > 2 ? "zelk_mc-1.3.0-h725|x|y|z|n|id" : kDevice);
  };
  testing::internal::CaptureStdout();
  EXPECT_TRUE(updater.update_firmware("", true, false, true));
  EXPECT_THAT(lines_of(testing::internal::GetCapturedStdout()),
              ElementsAre("requesting install...", "  app version is now 1.3.0",
                          "  ...install successful"));
  // Three silent polls and the fourth answered, after the first version request and the jump.
  EXPECT_THAT(ids(), ElementsAre(230, 1, 230, 230, 230, 230));

  // Never back: seven empty answers.
  sent.clear();
  answer = [&](const bytes& m, std::chrono::milliseconds t) -> bytes {
    // The version before the jump has to be answered, or there would be nothing to compare with
    // later; all polls after it come back empty.
    if (ids().size() == 1) return text_reply(230, kDevice);
    return m.at(0) == std::byte{230} ? silence(t) : bytes{};
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(updater.update_firmware("", true, false, true));
  EXPECT_THAT(lines_of(testing::internal::GetCapturedStdout()),
              ElementsAre("requesting install...", "  no response when checking app version",
                          "  ...install failed"));
  // One version request, the jump and seven polls make nine messages.
  EXPECT_EQ(sent.size(), 9u);
}

TEST_F(ScriptedDevice, BootloaderInstallStatus) {
  struct InstallCase {
    bool install_app;
    bytes device_reply;  // empty: the device stays silent
    bool ok;
  };
  // The reply is id 4 and a status, where 0 means done. A reply without its status byte counts as
  // a failure, even for the combined installation, where complete silence is a success.
  const InstallCase cases[] = {
      {false, {std::byte{4}, std::byte{0}}, true},
      {false, {std::byte{4}, std::byte{3}}, false},
      // With the application too the device resets: no reply is the expected answer.
      {true, {}, true},
      {true, {std::byte{4}, std::byte{0}}, true},
      // A refusal is a failure, not a success.
      {true, {std::byte{4}, std::byte{1}}, false},
      {true, {std::byte{4}}, false},
  };
  for (const auto& c : cases) {
    sent.clear();
    answer = [&](const bytes& m, std::chrono::milliseconds t) {
      EXPECT_EQ(m, (bytes{std::byte{4}, static_cast<std::byte>(c.install_app)}));
      // The sign carries the rule: for the combined installation silence must come back as an
      // empty payload, for the boot loader alone it must raise.
      EXPECT_EQ(t, c.install_app ? -5000ms : 5000ms);
      return c.device_reply.empty() ? silence(t) : c.device_reply;
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(updater.update_firmware("", c.install_app, true, false), c.ok);
    EXPECT_THAT(lines_of(testing::internal::GetCapturedStdout()),
                ElementsAre(c.install_app ? "combined bootloader + app install..."
                                          : "bootloader install...",
                            c.ok ? "  ...install successful" : "  ...install failed"));
    EXPECT_EQ(sent.size(), 1u);
  }
  // Installing the boot loader alone waits for the answer.
  answer = [](const bytes&, std::chrono::milliseconds t) { return silence(t); };
  EXPECT_THROW(updater.install_bootloader(false, ""), zelk::TimeoutException);
}

TEST_F(ScriptedDevice, RefusedCombinedInstallIsNotChecked) {
  // The version is asked for before the installation because the check is on. After the refusal
  // nothing was installed, so the second version request is left out and the ids end with 4.
  answer = [&](const bytes& m, std::chrono::milliseconds t) -> bytes {
    if (m.at(0) == std::byte{230}) return text_reply(230, kDevice);
    if (m.at(0) == std::byte{4}) return {std::byte{4}, std::byte{1}};
    return silence(t);
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(updater.update_firmware("", true, true, true));
  EXPECT_THAT(lines_of(testing::internal::GetCapturedStdout()),
              ElementsAre("combined bootloader + app install...", "  ...install failed"));
  EXPECT_THAT(ids(), ElementsAre(230, 4));
}

TEST_F(UpdateFiles, FullUpdate) {
  // 240 bytes with the header, so two chunks. The messages run in a fixed order: version, erase,
  // chunks, and the jump last, once the whole file is on the device.
  const auto file = UpdateFile{.payload_size = 200}.build();
  const auto path = write("zelk_mc-1.3.0-h725.update", file);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(updater.update_firmware(path, true, false, false));
  EXPECT_THAT(lines_of(testing::internal::GetCapturedStdout()),
              ElementsAre("checking update package...", "  ...update package ok",
                          "erasing old update package...", "  ...erase successful",
                          "sending new update package...", "  ...successfully sent 240 bytes",
                          "requesting install...", "  ...install successful"));
  EXPECT_THAT(ids(), ElementsAre(230, 2, 3, 3, 1));
  EXPECT_EQ(image, file);

  // A failed upload asks for no installation.
  sent.clear();
  // The positive erase result 7 is a failure, so neither a chunk nor the jump may follow: jumping
  // now would ask for an installation with no new package in place.
  answer = [](const bytes& m, std::chrono::milliseconds t) -> bytes {
    if (m.at(0) == std::byte{230}) return text_reply(230, kDevice);
    if (m.at(0) == std::byte{2}) return reply(2, 7);
    return silence(t);
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(updater.update_firmware(path, true, false, false));
  testing::internal::GetCapturedStdout();
  EXPECT_THAT(ids(), ElementsAre(230, 2));

  // Without a version reply nothing else is sent.
  sent.clear();
  // The identity is needed for the name and target checks, so the first request has a positive
  // timeout and its exception reaches the caller before the old package is erased.
  answer = [](const bytes&, std::chrono::milliseconds t) { return silence(t); };
  EXPECT_THROW(updater.update_firmware(path, true, false, false), zelk::TimeoutException);
  EXPECT_THAT(ids(), ElementsAre(230));
}

}  // namespace
