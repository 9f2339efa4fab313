// app_utils/block_indent.hpp
//   app_utils::BlockIndent(title, indent)  scoped console line with process-wide indentation
//   app_utils::AutoIndent::m_depth         the shared indentation level
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace app_utils {

struct AutoIndent {
  // One level for the whole process; threads of the packet handler and the simulations
  // print concurrently, hence atomic.
  static std::atomic<std::uint32_t> m_depth;
};

class BlockIndent {
 public:
  BlockIndent(const std::string& title, bool indent);
  ~BlockIndent();
  BlockIndent(const BlockIndent&) = delete;
  BlockIndent& operator=(const BlockIndent&) = delete;

 private:
  bool m_indent;
};

}  // namespace app_utils
