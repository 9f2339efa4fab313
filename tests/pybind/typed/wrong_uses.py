"""Uses of the module that fail at run time, one per function: mypy --strict must reject each
marked line with the marked error, and nothing else (every ignore is checked, none may be
unused). The tests also call each function and expect the module to refuse it."""
from __future__ import annotations

import datetime
import typing

import _zelk_pybind as z

WRONG_USES: list[typing.Callable[[], object]] = []
F = typing.TypeVar("F", bound=typing.Callable[[], object])


def wrong(f: F) -> F:
    WRONG_USES.append(f)
    return f


hub = z.ZelkSerialHub()
client = z.ZelkClientCpp(hub, 2)
conf = z.zelk_mc_conf_t()
env = z.env_state_t()


@wrong
def units_of_two_dimensions() -> object:
    return z.seconds(1.0) + z.amperes(2.0)  # type: ignore[operator]


@wrong
def a_unit_from_another_dimension() -> object:
    return z.seconds(z.amperes(1.0))  # type: ignore[call-overload]


@wrong
def units_of_two_dimensions_ordered() -> object:
    return z.volts(1.0) < z.amperes(1.0)  # type: ignore[operator]


@wrong
def a_float_as_speed() -> object:
    return client.command_speed(1000.0, 0.1)  # type: ignore[arg-type]


@wrong
def no_duration() -> object:
    return client.command_current(z.amperes(1.0), None)  # type: ignore[arg-type]


@wrong
def a_current_as_duration() -> object:
    return client.stop(z.amperes(1.0))  # type: ignore[arg-type]


@wrong
def a_timedelta_for_a_clock_sleep() -> object:
    return hub.get_time_source().sleep_for(datetime.timedelta(seconds=1))  # type: ignore[arg-type]


@wrong
def a_timedelta_for_timeout_sec() -> object:
    return client.send_ascii_command("help", datetime.timedelta(seconds=1))  # type: ignore[arg-type]


@wrong
def a_number_as_node_character() -> None:
    hub.reassign_client_id(1, 2)  # type: ignore[arg-type]


@wrong
def a_float_as_node_id() -> object:
    return z.ZelkClientCpp(hub, 3.0)  # type: ignore[call-overload]


@wrong
def node_id_is_bytes_not_int() -> object:
    return hub.get_node_id() + 1  # type: ignore[operator]


@wrong
def boot_key_value_is_bytes() -> object:
    return z.BootKey.update_app.value + "x"  # type: ignore[operator]


@wrong
def one_byte_member_from_an_int() -> None:
    conf.pole_pairs = 7  # type: ignore[assignment]


@wrong
def duty_cycle_from_text() -> None:
    conf.dutycycle_max = "0.5"  # type: ignore[assignment]


@wrong
def count_from_a_float() -> None:
    z.mc_sample_spec_t().num_samples = 1.5  # type: ignore[assignment]


@wrong
def member_item_has_its_unit() -> object:
    return env["v_supply"] + z.amperes(1.0)  # type: ignore[operator]


@wrong
def differences_of_another_record() -> object:
    return env.differences(z.feed_state_t())  # type: ignore[arg-type]


@wrong
def wall_clock_has_no_simulated_time() -> object:
    return hub.get_time_source().simulated_time()  # type: ignore[union-attr]


@wrong
def a_future_is_no_state() -> object:
    return client.pull_state_async().speed  # type: ignore[attr-defined]


@wrong
def samples_are_no_state() -> object:
    return z.mc_sample_t().speed  # type: ignore[attr-defined]


@wrong
def seconds_take_no_text() -> object:
    return hub.send_ascii_command("help", "1")  # type: ignore[arg-type]


# Parameters that have no name at run time (help() shows them as arg0, arg1, ...) are passed by
# position only: a keyword call fails.
@wrong
def a_stop_duration_by_keyword() -> object:
    return client.stop(arg0=0.2)  # type: ignore[call-arg]


@wrong
def a_disconnect_flag_by_keyword() -> None:
    hub.disconnect(arg0=False)  # type: ignore[call-arg]


@wrong
def a_speed_and_duration_by_keyword() -> object:
    return client.command_speed(arg0=z.revolutions_per_minute(100.0), arg1=0.2)  # type: ignore[call-arg]


@wrong
def a_mock_port_by_keyword() -> object:
    return z.get_mock_device(arg0="bench")  # type: ignore[call-arg]
