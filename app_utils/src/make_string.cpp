/*
 * Assembles a message piece by piece in an owned string stream. separate decides about the blank
 * before a piece, the put functions write it, and str returns the result.
 */
#include <app_utils/make_string.hpp>

#include <app_utils/durations.hpp>

#include <sstream>

namespace app_utils::detail {

MessageBuilder::MessageBuilder() : m_os(new std::ostringstream) {}

MessageBuilder::~MessageBuilder() { delete m_os; }

void MessageBuilder::separate(bool blank_before_ok, bool blank_after_ok) {
  // A blank needs the consent of both neighbours: the previous piece must allow one after it and
  // this piece one before it.
  if (!m_first && m_prev_blank_after && blank_before_ok) m_os->put(' ');
  m_first = false;
  m_prev_blank_after = blank_after_ok;
}

std::string MessageBuilder::str() const { return static_cast<std::ostringstream*>(m_os)->str(); }

void MessageBuilder::put(std::string_view text) {
  m_os->write(text.data(), static_cast<std::streamsize>(text.size()));
}

void MessageBuilder::put_cstr(const char* text) {
  if (text == nullptr) {
    // The failed state makes the stream ignore all later output; str still returns what was
    // written before.
    m_os->setstate(std::ios_base::failbit);
    return;
  }
  *m_os << text;
}

void MessageBuilder::put_bool(bool value) { put(value ? "true" : "false"); }

void MessageBuilder::put_duration_ns(long long ns) {
  *m_os << time::formatDuration(std::chrono::nanoseconds(ns), -1);
}

void MessageBuilder::put_byte(unsigned value) { *m_os << std::hex << value; }

void MessageBuilder::put_pointer(std::string_view type_name, const void* address) {
  put(type_name);
  m_os->put(' ');
  if (address == nullptr) {
    *m_os << std::hex << 0;
  } else {
    *m_os << address << std::hex;
  }
}

void MessageBuilder::put_list_separator() { put(", "); }

}  // namespace app_utils::detail
