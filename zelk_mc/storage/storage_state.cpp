/*
 * Looks the storage state up through the current instance at each call.
 */
#include "zelk_mc/storage/storage_state.hpp"

#include "zelk_mc/instance.hpp"

namespace zelk {

storage_state_t& storage_state() { return instance().storage; }

}  // namespace zelk
