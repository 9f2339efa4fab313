// Shared by the client's source files: the verbose log line and the configuration members the
// client addresses by index.
#pragma once

#include <app_utils/block_indent.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>
#include <zelk/zelk_mc_conf.hpp>

#include <cstddef>

// One line, the operation's qualified name and its arguments, when the hub is verbose on
// this thread.
#define ZELK_CLIENT_LOG(...)                                                                              \
    do {                                                                                                  \
        if (get_verbose())                                                                                \
            ::app_utils::BlockIndent(::app_utils::make_string(::app_utils::parsePrettyFunction(          \
                                         __PRETTY_FUNCTION__) __VA_OPT__(, ) __VA_ARGS__),                \
                                     false);                                                              \
    } while (0)

namespace zelk {

inline const char* bool_text(bool b) { return b ? "true" : "false"; }

// Position of a record member in declaration order.
template <class R, class M>
std::size_t member_index(M R::*member) {
    const auto mask = R::make_vars_mask(member);
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (!mask.test(i)) return i;
    ZELK_THROW("member not found");
}

namespace conf_index {

template <class M>
std::size_t of(M zelk_mc_conf_t::*member) {
    return member_index(member);
}

inline std::size_t position_zero() {
    static const std::size_t i = of(&zelk_mc_conf_t::position_zero);
    return i;
}
inline std::size_t use_multi_turn_position() {
    static const std::size_t i = of(&zelk_mc_conf_t::use_multi_turn_position);
    return i;
}
inline std::size_t can_bus_id() {
    static const std::size_t i = of(&zelk_mc_conf_t::can_bus_id);
    return i;
}

}  // namespace conf_index
}  // namespace zelk
