// zelk_mc/comm/thread_table.hpp
//   commands::print_thread_table   the operating system's threads as text packets (the
//                                  shells' "cpu_profile")
#pragma once

namespace commands {

class CommandsHandler;

// Header, dashes, one line per registered thread, then an empty text.
void print_thread_table(CommandsHandler& out);

}  // namespace commands
