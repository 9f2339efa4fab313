#pragma once
// What the client class shares with the hub class.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "python_lock.hpp"

namespace zelk {

class ZelkSerialHub;

namespace pyhub {

// A new hub for Python: destroyed without the interpreter lock (its destructor joins the
// read thread, which may wait for the lock in a fault callback) and disconnected at exit.
std::shared_ptr<ZelkSerialHub> new_hub(const std::string& port_name);

// An int node id, refused outside 0-255: cutting it to 8 bits would address another node.
std::uint8_t node_id_from_int(int id);

// Another owner of `p` whose last release drops the interpreter lock first, for objects
// that reach Python from native owners (their destructors may join threads).
template <class T>
std::shared_ptr<T> share_unlocked(std::shared_ptr<T> p) {
  if (!p) return p;
  T* raw = p.get();
  std::shared_ptr<std::shared_ptr<T>> keeper(new std::shared_ptr<T>(std::move(p)), pylock::unlocked_deleter{});
  return std::shared_ptr<T>(keeper, raw);
}

}  // namespace pyhub
}  // namespace zelk
