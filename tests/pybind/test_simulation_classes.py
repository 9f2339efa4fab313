"""Simulations driven from Python: running, pausing and waiting in simulated time, and the
simulated actuator's environment, set-points, configuration and sampling."""
import copy as copy_module
import datetime
import threading
import time

import pytest

import _zelk_pybind as z
import _zelk_test_module as t

A450 = z.ZelkModel.ZELK_A_450
US = datetime.timedelta(microseconds=1)


def started(name="m", track_real_time=False):
    """A simulated actuator with its firmware started, paused."""
    sim = z.ZelkMCSim(name, A450)
    sim.set_track_real_time(track_real_time)
    sim.run_until_init_done()
    return sim


@pytest.fixture
def sim():
    return started()


@pytest.fixture
def running():
    """A simulation that tracks real time and runs on its own thread."""
    s = started("rt", track_real_time=True)
    s.wait_time(0.001)
    assert s.is_running() and not s.is_paused()
    return s


def test_actuator_class_and_texts():
    s = z.ZelkMCSim("m", A450)
    assert isinstance(s, z.SimulationController)
    assert s.description() == "zelk_mc: m" and s.name == "m"
    assert not s.is_running() and s.is_paused()
    assert s.simulated_time() == datetime.timedelta(0) and s.real_time() == datetime.timedelta(0)
    with pytest.raises(RuntimeError, match="motor model is not set - was the simulation started\\?"):
        s.env_inputs
    with pytest.raises(RuntimeError, match="zelk_mc is not set - was the simulation started\\?"):
        s.get_latest_state()
    for cls in (z.SimulationController, z.ZelkGatewaySim, z.sampled_fault_entry_t):
        with pytest.raises(TypeError, match=cls.__name__ + ": No constructor defined!"):
            cls()
    s.set_verbose(0)
    assert s.get_verbose() == 0


def test_run_for_time_pauses_and_wait_time_runs_on(sim):
    start = sim.simulated_time()
    sim.run_for_time(datetime.timedelta(milliseconds=20))
    assert sim.is_paused() and sim.simulated_time() >= start + datetime.timedelta(milliseconds=20)
    sim.run_for_steps(5)
    assert sim.is_paused()
    sim.wait_time(0.01)
    assert not sim.is_paused() and sim.is_running()


def test_durations_out_of_range_raise_value_error(sim):
    for bad in (float("inf"), float("nan"), 1e20, datetime.timedelta.max):
        with pytest.raises(ValueError, match="duration out of range"):
            sim.run_for_time(bad)
    with pytest.raises(ValueError):
        sim.sleep_for(1e10)
    with pytest.raises(TypeError):
        sim.run_for_time("1s")


def test_run_during_another_run_raises():
    s = started("rt", track_real_time=True)
    errors = []

    def run():
        try:
            s.run_for_time(1.0)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    runner = threading.Thread(target=run)
    runner.start()
    try:
        deadline = time.monotonic() + 10
        while s.is_paused() and time.monotonic() < deadline:
            time.sleep(0.001)
        with pytest.raises(RuntimeError, match="there already is a pause condition"):
            s.run_for_time(0.1)
    finally:
        runner.join()
    assert s.is_paused() and not errors


def test_init_refusals(sim):
    with pytest.raises(RuntimeError, match="called on wrong thread"):
        sim.init(True)
    # A refused restart leaves the run as it was.
    sim.run_for_time(0.001)
    assert sim.real_time() > datetime.timedelta(0)
    t.stop_simulation(sim)
    assert not sim.is_running()
    with pytest.raises(RuntimeError) as e:
        sim.init(False)
    assert "m simulation must be reset before starting it again (calling .reset())" in str(e.value)
    sim.reset()
    sim.init(False)
    assert sim.is_running() and sim.is_paused()
    assert sim.simulated_time() == datetime.timedelta(0)


def test_sleep_for_waits_simulated_time(running):
    before = running.simulated_time()
    running.sleep_for(0.0000015)
    assert running.simulated_time() >= before + US
    running.sleep_for(-1.0)
    running.sim_sleep_for(datetime.timedelta(microseconds=500))
    # Beyond the clock's 3 s real-time bound: still the whole simulated duration.
    before = running.simulated_time()
    running.sleep_for(4.0)
    assert running.simulated_time() >= before + datetime.timedelta(seconds=4)


def test_sleep_for_on_paused_or_stopped_simulation_raises(sim):
    before = sim.simulated_time()
    with pytest.raises(RuntimeError, match="the bench is paused: .* resume it with wait_time"):
        sim.sleep_for(4.0)
    assert sim.simulated_time() == before
    t.stop_simulation(sim)
    for wait in (lambda: sim.sleep_for(0.1), lambda: sim.sim_sleep_for(0.1)):
        with pytest.raises(RuntimeError, match="waiting while not running"):
            wait()
    with pytest.raises(RuntimeError, match="waiting while not running"):
        z.ZelkMCSim("x", A450).sleep_for(0.1)


def test_other_threads_run_while_a_simulation_sleeps(running, python_ticks_during):
    ticks, start, end = python_ticks_during(lambda: running.sleep_for(0.5))
    assert len([x for x in ticks if start + 0.1 < x < end - 0.1]) > 10


def test_speed_set_point_moves_the_latest_state(sim):
    sim.set_speed(z.revolutions_per_minute(1000))
    speeds = []
    for _ in range(3):
        sim.run_for_time(0.05)
        speeds.append(sim.get_latest_state().speed)
    assert z.revolutions_per_minute(0) < speeds[0] < speeds[1] < speeds[2] < z.revolutions_per_minute(1000)
    assert sim.is_paused()
    # A paused simulation is stepped just until its thread has refreshed the record.
    before = sim.simulated_time()
    for _ in range(50):
        sim.get_latest_state()
    assert sim.is_paused() and sim.simulated_time() - before < datetime.timedelta(milliseconds=50)
    sim.release_motor()
    sim.set_dutycycle(0.1)
    sim.set_position(z.degrees(10))
    sim.set_current(z.amperes(1), z.amperes(0))
    sim.wait_time(0.01)
    assert isinstance(sim.get_latest_state(), z.feed_state_t)
    assert not sim.is_paused(), "a copy of a running simulation leaves it running"


def test_sampling_currents_and_faults(sim):
    sim.reset_sampling_buffer(100)
    sim.reset_sampling_buffer(**{"circular buffer capacity": 50})
    sim.start_sampling(100)
    sim.run_for_time(0.02)
    currents = sim.sampled_currents
    assert len(currents) == 100 and all(len(c) == 3 and all(isinstance(x, float) for x in c) for c in currents)
    currents[0][0] = 1e9
    currents.clear()
    assert sim.sampled_currents[0][0] != 1e9 and len(sim.sampled_currents) == 100
    assert sim.get_sampled_faults() == []

    sim.start_sampling()
    sim.env_inputs.v_supply = z.volts(60)
    sim.run_for_time(0.05)
    faults = sim.get_sampled_faults()
    assert [f.fault for f in faults] == [z.FaultType.OverVoltage]
    assert isinstance(faults[0].time, z.seconds)
    assert z.seconds(0) < faults[0].time <= z.seconds(sim.simulated_time().total_seconds())
    sim.stop_sampling()
    sim.set_sampling(0)


# A sampling buffer's storage is reserved whole: 1 GiB at most, 1024 bytes a sample.
MOST_SAMPLES = 1048576


@pytest.mark.parametrize("capacity, raised", [
    (1, None), (MOST_SAMPLES, None),
    (0, ValueError), (MOST_SAMPLES + 1, ValueError), (10**9, ValueError), (2**62, ValueError), (2**64 - 1, ValueError),
    (-1, TypeError), (2**64, TypeError)])
def test_a_sampling_buffer_holds_1_to_a_bound_of_samples(sim, capacity, raised):
    start = sim.simulated_time()
    if raised is None:
        sim.reset_sampling_buffer(capacity)
    elif raised is ValueError:
        with pytest.raises(ValueError) as e:
            sim.reset_sampling_buffer(capacity)
        assert str(e.value) == (f"sampling buffer capacity out of range: {capacity} - a sampling buffer holds 1 to "
                                f"{MOST_SAMPLES} samples (1 GiB of storage at 1024 bytes a sample)"), str(e.value)
    else:
        with pytest.raises(TypeError, match=r"^reset_sampling_buffer\(\): incompatible function arguments"):
            sim.reset_sampling_buffer(capacity)
    assert sim.simulated_time() == start and sim.is_paused()


def test_sampling_copies_while_the_simulation_runs(running):
    running.start_sampling()
    lengths = []
    for _ in range(20):
        lengths.append(len(running.sampled_currents))
        running.get_sampled_faults()
        time.sleep(0.002)
    running.reset_sampling_buffer(10)
    running.stop_sampling()
    assert lengths == sorted(lengths) and lengths[-1] > 0


def test_identical_untracked_runs_sample_identical_currents():
    def run():
        s = started()
        s.start_sampling(500)
        s.set_speed(z.revolutions_per_minute(500))
        s.run_for_time(0.03)
        return s.sampled_currents

    first, second = run(), run()
    assert len(first) == 500 and first == second


def test_environment_view_survives_reset_and_restart(sim):
    env = sim.env_inputs
    assert env.v_supply == z.volts(48)
    sim.reset()
    with pytest.raises(RuntimeError, match="motor model is not set"):
        sim.env_inputs
    env.v_supply = z.volts(30)  # reaches the device's record, unused until the next start
    assert env.v_supply == z.volts(30)
    sim.run_until_init_done()
    assert env.v_supply == z.volts(48), "a start takes the initial environment"
    sim.start_sampling()
    env.v_supply = z.volts(60)
    sim.run_for_time(0.05)
    assert [f.fault for f in sim.get_sampled_faults()] == [z.FaultType.OverVoltage]
    del sim
    assert env.v_supply == z.volts(60), "the view keeps its simulation alive"


def test_environment_view_of_a_running_simulation(running):
    # The simulation thread uses the record as the script reads and writes it: every form of
    # access goes to the simulation's thread (or waits for a pause), and what a read returns
    # is a copy, not a reference that the thread writes beside.
    env = running.env_inputs
    env.v_supply = z.volts(40)
    env["friction"] = z.newton_meters_per_rpm(0.002)
    supply = env["v_supply"]
    env[0] = z.volts(41)
    assert supply == z.volts(40) and env.v_supply == z.volts(41) and env[5] == z.newton_meters_per_rpm(0.002)
    copy = z.env_state_t()
    copy.deserialize(env.serialize())
    assert copy == env and env == copy and not env.differing_members(copy) and env.as_dict() == copy.as_dict()
    copy.mcu_temp = z.celsius(45)
    env.deserialize(copy.serialize())
    assert env.mcu_temp == z.celsius(45) and "mcu_temp" in env.non_default_values() and "45" in str(env)
    state = running.initial_sim_state
    state.environment = env
    assert state.environment == env and state.environment.mcu_temp == z.celsius(45)
    running.initial_sim_state = running.initial_sim_state
    assert copy_module.deepcopy(env) == env


def test_initial_sim_state_view_and_assignment():
    s = z.ZelkMCSim("m", A450)
    s.initial_sim_state.environment.ambient_temp = z.celsius(30)
    assert s.initial_sim_state.environment.ambient_temp == z.celsius(30)
    state = z.initial_sim_state_t()
    state.environment.mcu_temp = z.celsius(50)
    s.initial_sim_state = state
    assert s.initial_sim_state == state
    state.environment.mcu_temp = z.celsius(60)
    assert s.initial_sim_state.environment.mcu_temp == z.celsius(50), "assignment copies"
    s.set_track_real_time(False)
    s.run_until_init_done()
    assert s.env_inputs.mcu_temp == z.celsius(50)


def test_configuration_copy_and_change(sim):
    conf = sim.get_configuration()
    assert isinstance(conf, z.zelk_mc_conf_t)
    assert conf == z.ZelkMCSim("m", A450).get_configuration()
    changed = z.get_default_configuration(A450, "renamed")
    sim.set_configuration(changed, True)
    assert z.zelk_name_to_string(sim.get_configuration().zelk_name) == "renamed"
    assert sim.is_paused()


def test_configuration_change_leaves_a_running_simulation_running(running):
    running.set_configuration(z.get_default_configuration(A450, "live"), False)
    assert not running.is_paused()
    assert z.zelk_name_to_string(running.get_configuration().zelk_name) == "live"
