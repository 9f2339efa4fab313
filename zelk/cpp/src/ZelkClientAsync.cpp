// Asynchronous calls of the actuator client (see ZelkClientAsync.hpp).
#include "ZelkClientAsync.hpp"

#include <utility>

namespace zelk {

// Both starters read the clock and reader key from the client's hub on the calling thread, then
// give start_async_task a lambda that makes the blocking call.
std::unique_ptr<AsyncTask<state_view_t>> start_pull_state(std::shared_ptr<ZelkClient> client,
                                                          AsyncTask<state_view_t>::given_up_fn given_up) {
    // Taken before the move empties client; the lambda's raw pointer relies on the shared_ptr
    // handed over with it.
    ZelkClient* c = client.get();
    auto clock = c->get_zelk_hub().caller_clock();
    const auto reader = c->get_zelk_hub().reader_key();
    // With nullptr the state mask is read when the work runs, not at this call.
    return start_async_task<state_view_t>(std::move(client), std::move(clock), reader,
                                          [c] { return c->pull_state(nullptr); }, given_up);
}

std::unique_ptr<AsyncTask<samples_t>> start_collect_samples(std::shared_ptr<ZelkClient> client, int num_samples,
                                                            int step, AsyncTask<samples_t>::given_up_fn given_up) {
    ZelkClient* c = client.get();
    auto clock = c->get_zelk_hub().caller_clock();
    const auto reader = c->get_zelk_hub().reader_key();
    // Arguments are checked inside the work: a step of 256 still starts a task, and
    // collect_samples throws there.
    return start_async_task<samples_t>(
        std::move(client), std::move(clock), reader,
        [c, num_samples, step] { return c->collect_samples(num_samples, step).as_vector(); }, given_up);
}

}  // namespace zelk
