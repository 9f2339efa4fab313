#include <app_utils/block_indent.hpp>

#include <iostream>

namespace app_utils {

std::atomic<std::uint32_t> AutoIndent::m_depth{0};

BlockIndent::BlockIndent(const std::string& title, bool indent) : m_indent(indent) {
  if (!title.empty()) {
    // One write per line keeps lines of different threads from mixing mid-line.
    std::string line(2 * static_cast<std::size_t>(AutoIndent::m_depth.load()), ' ');
    line += title;
    line += '\n';
    std::cout << line << std::flush;
  }
  if (m_indent) AutoIndent::m_depth.fetch_add(1);
}

BlockIndent::~BlockIndent() {
  if (m_indent) AutoIndent::m_depth.fetch_sub(1);
}

}  // namespace app_utils
