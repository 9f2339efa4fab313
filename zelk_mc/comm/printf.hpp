// zelk_mc/comm/printf.hpp
//   zelk::comm::printf  prints through the printer of the calling thread's firmware instance
// Kept apart from the printer: a zelk::comm namespace in sight hides ::comm from code inside
// namespace zelk, so only sources include this.
#pragma once

namespace zelk::comm {
// One text packet (id 21), cut to 253 characters; returns 0.
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace zelk::comm
