#pragma once
// Verbosity switches of the host packet handler.
#include <cstdint>

namespace zelk {

// TEMPORARY local stand-in until the core smart enum and enum bit set land.
struct AsyncPacketHandlerVerbosityLevel_wrapper_t {
    enum EnumType : int32_t { BASIC, EXTRA, BACKGROUND_THREAD, POLLING_THREAD };
};
using AsyncPacketHandlerVerbosityLevel = AsyncPacketHandlerVerbosityLevel_wrapper_t::EnumType;

struct AsyncPacketHandlerVerbositySet {
    uint64_t bits = 0;
    static AsyncPacketHandlerVerbositySet full() { return {0xF}; }
    bool test(AsyncPacketHandlerVerbosityLevel v) const { return (bits >> v) & 1u; }
    bool any() const { return bits != 0; }
    uint64_t to_word() const { return bits; }
    static AsyncPacketHandlerVerbositySet from_word(uint64_t w) { return {w}; }
};

}  // namespace zelk
