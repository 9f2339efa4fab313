// The gateway's own ASCII commands and its power switches.
#include "gateway/app_gateway.hpp"

#include "mock/ChibiOS/ch.hpp"
#include "zelk_mc/comm/thread_table.hpp"
#include "zelk_mc/instance.hpp"

#include <cstdlib>
#include <cstring>

namespace zelk::gateway {

namespace {

// sscanf's reading of the shell's arguments; 0 when the token is not a number.
long scan_number(std::string_view token) {
  // The token is a view with no terminator of its own, so it is copied into a zeroed buffer. At
  // most 31 characters are taken, which leaves the last byte zero for strtol; a longer token is
  // cut there.
  char text[32]{};
  std::memcpy(text, token.data(), std::min(token.size(), sizeof text - 1));
  char* end = nullptr;
  // Reading stops at the first character that is no decimal digit: "12ab" gives 12 and "0x10"
  // gives 0.
  const long v = std::strtol(text, &end, 10);
  return end == text ? 0 : v;
}

// "%hhu": the value modulo 256.
unsigned scan_byte(std::string_view token) {
  char text[32]{};
  std::memcpy(text, token.data(), std::min(token.size(), sizeof text - 1));
  char* end = nullptr;
  // strtoul accepts a minus sign and wraps, so "-1" ends as 255 after the mask; "300" ends as 44.
  const unsigned long v = std::strtoul(text, &end, 10);
  return end == text ? 0 : static_cast<unsigned>(v & 0xFF);
}

}  // namespace

// Fixed text, not derived from the comparisons in process_one_ascii_command: a new command needs
// its branch there and its lines here.
void AppGateway::print_help() {
  printf("Valid commands are:");
  print("help");
  printf("  Show this help");
  print("echo");
  printf("  Print choe here to see if the reply works");
  print("ram_profile");
  printf("  Show memory usage");
  print("cpu_profile");
  printf("  Show threads usage");
  print("new_style_can_packet");
  printf("auxiliary_power [0|1]");
  printf("  If no argument, print auxiliary power status");
  printf("  Else enable or disable auxiliary power supply");
  printf("main_power [0|1]");
  printf("  If no argument, print main power status");
  printf("  Else enable or disable main power supply");
}

bool AppGateway::process_one_ascii_command(std::string_view text) {
  m_parser.parse(text);
  if (m_parser.count() == 0) return true;
  const std::string_view word = m_parser[0];
  // The command word is not counted: "main_power 1" has one argument. Arguments after the first
  // are ignored by the branches below.
  const int args = m_parser.count() - 1;

  if (word == "help") {
    print_help();
  } else if (word == "echo") {
    if (args >= 1)
      print(m_parser[1]);
    else
      printf("choe\n");
  } else if (word == "comm") {
    printf("CAN rx_frame_drop_count:       %d", static_cast<int>(m_can.get_rx_frame_drop_count()));
    printf("CAN rx_invalid_crc_count:      %d", static_cast<int>(m_can.get_rx_invalid_crc_count()));
    printf("CAN rx_multi_frame_drop_count: %d", static_cast<int>(m_can.get_rx_multi_frame_drop_count()));
  } else if (word == "main_power" || word == "auxiliary_power") {
    const bool main = word == "main_power";
    if (args >= 1) {
      // Read modulo 256, any nonzero byte switches on: "2" is on, while "256" and a word such as
      // "on" both give 0 and switch off.
      const bool on = scan_byte(m_parser[1]) != 0;
      main ? set_main_power(on) : set_auxiliary_power(on);
      chThdSleepMilliseconds(1);
    }
    // Read back after the sleep, so the reply shows the stored state with or without an argument.
    const bool on = main ? get_main_power() : get_auxiliary_power();
    printf("%s power is %sactivated", main ? "main" : "auxiliary", on ? "" : "NOT ");
  } else if (word == "ram_profile") {
    printf("core free memory : %u bytes\nheap fragments   : %u\nheap free total  : %u bytes\n", 0u, 0u, 0u);
  } else if (word == "cpu_profile") {
    commands::print_thread_table(*this);
  } else if (word == "new_style_can_packet") {
    if (args >= 1) {
      // Not reduced to a byte, unlike the power switches: "256" enables the new style here.
      m_can.set_new_packet_style(scan_number(m_parser[1]) != 0);
      printf("set new can packet style to %d", m_can.has_new_packet_style() ? 1 : 0);
    } else {
      printf("has new can packet style: %d", m_can.has_new_packet_style() ? 1 : 0);
    }
  } else {
    print(word, ": invalid command.\nType help for a command list\n");
    return false;
  }
  return true;
}

void init_gpio() {}

// The flag lives in the instance's gateway state rather than in AppGateway, so setting it does not
// construct the application.
void set_main_power(bool on) { zelk::instance().gateway.main_power = on; }
bool get_main_power() { return zelk::instance().gateway.main_power; }
void set_auxiliary_power(bool on) { zelk::instance().gateway.auxiliary_power = on; }
bool get_auxiliary_power() { return zelk::instance().gateway.auxiliary_power; }

}  // namespace zelk::gateway
