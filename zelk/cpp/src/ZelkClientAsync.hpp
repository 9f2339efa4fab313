// zelk/cpp/src/ZelkClientAsync.hpp
//   zelk::start_pull_state       a state pull on a thread of its own
//   zelk::start_collect_samples  a sample collection on a thread of its own
//
// Asynchronous calls of the actuator client: the caller goes on while the work runs, and
// takes the result from the returned task (AsyncTask::take). On a simulated bench that does
// not track real time the work keeps the turns of the hub's clock (host_clock/async_task.hpp):
// it acts at the time the call was made, and a caller that takes the result goes on at the
// time the work ended, whatever thread calls and however the machine schedules it.
#pragma once

#include "ZelkClient.hpp"

#include <app_utils/reflexio_view.hpp>
#include <host_clock/async_task.hpp>
#include <zelk/feed_state.hpp>
#include <zelk/mc_sample.hpp>

#include <memory>
#include <vector>

namespace zelk {

using state_view_t = reflexio::reflexio_fat_view<feed_state_t>;
using samples_t = std::vector<mc_sample_t>;

// `client` (and through it its hub) stays alive until the work is done. `given_up`: see
// AsyncTask.
std::unique_ptr<AsyncTask<state_view_t>> start_pull_state(std::shared_ptr<ZelkClient> client,
                                                          AsyncTask<state_view_t>::given_up_fn given_up = nullptr);
// The samples as collect_samples(num_samples, step) returns them, as a vector (a ring that
// wrapped is refused, as by circular_vector_t::as_vector).
std::unique_ptr<AsyncTask<samples_t>> start_collect_samples(std::shared_ptr<ZelkClient> client, int num_samples,
                                                            int step, AsyncTask<samples_t>::given_up_fn given_up = nullptr);

}  // namespace zelk
