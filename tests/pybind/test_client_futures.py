"""Futures of the client's asynchronous calls and the sample ring class, driven by tasks
that stand for the client's work (the client itself is tested on a simulated bench)."""
import gc
import threading

import pytest

import _zelk_pybind as z
import _zelk_test_module as t

STATE_FUTURE = "std::future<reflexio::reflexio_fat_view<zelk::feed_state_t> >"
SAMPLES_FUTURE = "std::future<std::vector<zelk::mc_sample_t, std::allocator<zelk::mc_sample_t> > >"
RING = "circular_vector_t<zelk::mc_sample_t>"
POPULATED = ["board_temp", "input_current", "dutycycle", "speed", "input_voltage", "fault",
             "position", "input_power", "timestamp"]


def test_class_names_and_no_constructor():
    for name in (STATE_FUTURE, SAMPLES_FUTURE):
        cls = getattr(z, name)
        with pytest.raises(TypeError, match="No constructor defined!"):
            cls()
    assert type(t.state_future(0.0)) is getattr(z, STATE_FUTURE)
    assert type(t.samples_future(0.0)) is getattr(z, SAMPLES_FUTURE)


def test_state_future_gives_the_populated_members_as_attributes():
    f = t.state_future(0.05, speed=1000.0)
    view = f.get()
    assert type(view) is z.feed_state_t_fview
    assert len(view) == 9
    for name in POPULATED:
        assert hasattr(view, name), name
    assert not hasattr(view, "motor_temp")
    assert float(view.speed) == 1000.0
    assert view.fault == z.FaultType.NoFault
    assert view.timestamp == 1234


def test_second_get_raises():
    for f in (t.state_future(0.0), t.samples_future(0.0)):
        f.get()
        with pytest.raises(RuntimeError):
            f.get()


def test_samples_future_list():
    samples = t.samples_future(0.01, n=5).get()
    assert [type(s) for s in samples] == [z.mc_sample_t] * 5
    assert [float(s.phase_current_U) for s in samples] == [0.0, 1.0, 2.0, 3.0, 4.0]


def test_task_error_reaches_get():
    f = t.samples_future(0.01, error="no samples today")
    with pytest.raises(RuntimeError, match="no samples today"):
        f.get()
    with pytest.raises(RuntimeError):
        f.get()


def test_future_keeps_what_its_task_uses():
    before = t.task_owners_alive()
    f = t.samples_future(0.2)
    assert t.task_owners_alive() == before + 1
    samples = f.get()  # the task checks that its owner lived until it finished
    assert len(samples) == 3
    del f
    gc.collect()
    assert t.task_owners_alive() == before


def test_waiting_calls_let_other_threads_run(python_ticks_during):
    """Both a get and dropping a running future wait without the interpreter lock."""
    before = t.task_owners_alive()
    for finish in (lambda f: f.get(), lambda f: None):
        def take():
            f = t.samples_future(0.5)
            finish(f)
            del f  # a running future waits here for its task

        ticks, start, end = python_ticks_during(take)
        assert end - start >= 0.3
        assert [x for x in ticks if start + 0.1 < x < end - 0.1], "another thread could not run"
        assert t.task_owners_alive() == before


def test_two_threads_taking_one_result():
    f = t.samples_future(0.1)
    results = []

    def take():
        try:
            results.append(len(f.get()))
        except RuntimeError:
            results.append("empty")

    threads = [threading.Thread(target=take) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert sorted(results, key=str) == [3, "empty", "empty", "empty"]


def test_empty_ring():
    ring = getattr(z, RING)()
    assert len(ring) == 0
    assert str(ring) == "[]"
    with pytest.raises(IndexError):
        ring[0]
    with pytest.raises(IndexError):
        ring[-1]


@pytest.mark.parametrize("index, value", [(0, 2.0), (2, 4.0), (-1, 4.0), (-3, 2.0)])
def test_ring_items_in_age_order(index, value):
    ring = t.sample_ring(3, 5)  # 0..4 pushed into 3 slots: 2, 3, 4 remain
    assert len(ring) == 3
    assert float(ring[index].phase_current_U) == value


@pytest.mark.parametrize("index", [3, -4, 1 << 40])
def test_ring_index_out_of_range(index):
    ring = t.sample_ring(3, 5)
    with pytest.raises(IndexError) as e:
        ring[index]
    assert str(e.value) == ""
    s = z.mc_sample_t()
    with pytest.raises(IndexError):
        ring[index] = s


def test_ring_set_compare_and_text():
    a, b = t.sample_ring(4, 2), t.sample_ring(4, 2)
    assert a == b and not a != b
    s = z.mc_sample_t()
    s.phase_current_U = z.amperes(9.0)
    a[-1] = s
    assert float(a[1].phase_current_U) == 9.0
    assert a != b
    assert (a == 5) is False
    with pytest.raises(TypeError):
        a[0] = 5
    text = str(b)
    assert text.startswith("[") and text.endswith("]")
    assert text.count("phase_current_U") == 2
    assert str(b[0]) in text
