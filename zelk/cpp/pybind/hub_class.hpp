#pragma once
// What the client class shares with the hub class.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>


namespace zelk {

class ZelkSerialHub;

namespace pyhub {

// A new hub for Python: destroyed without the interpreter lock (its destructor joins the
// read thread, which may wait for the lock in a fault callback) and disconnected at exit.
std::shared_ptr<ZelkSerialHub> new_hub(const std::string& port_name);

// An int node id, refused outside 0-255: cutting it to 8 bits would address another node.
std::uint8_t node_id_from_int(int id);

}  // namespace pyhub
}  // namespace zelk
