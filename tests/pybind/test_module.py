import pickle
import re
import subprocess
import sys

import pytest

import _zelk_pybind as z


def test_doc_and_version():
    assert z.__doc__ == "Zelk actuator configuration and control"
    assert z.get_version() == z.__version__
    m = re.fullmatch(
        r"zelkpy-2023\.3\.0-linux\|([A-Z][a-z]{2} [ \d]\d \d{4}:\d\d:\d\d:\d\d)\|(\S*) (\S*) (.*)",
        z.__version__,
    )
    assert m, z.__version__



# Module attributes in the order the module definition registers them (classes that record
# members bring in along the way sit in between).
REGISTRATION_ORDER = [
    "__version__", "get_version", "TimeoutException", "SerialException", "IOException",
    "PortNotOpenedException", "string_to_zelk_name", "zelk_name_to_string",
    "SimulationController", "ZelkGatewaySim", "env_state_t", "motor_hw_params_t",
    "initial_state_t", "initial_sim_state_t", "sampled_fault_entry_t", "ZelkMCSim", "PortInfo",
    "get_default_configuration", "update_configuration", "ConnectionType", "register_mock_device",
    "mock_group_syntax", "mock_group_example", "unregister_mock_device", "is_mock_port",
    "clear_mock_devices", "mock_device_state", "list_mock_ports", "MockDeviceHandle",
    "mock_device_registry", "get_mock_device", "get_mock_actuator", "version_info_t",
    "select_binaries", "print_zelk_version", "version_matches_filter",
    "load_configuration_from_file", "save_configuration_to_file", "ZelkModel", "ZelkPacketID", "AsyncPacketHandlerVerbosityLevel",
    "zelk_mc_conf_t", "feed_state_t", "mc_sample_t", "mc_sample_spec_t", "fault_context_t",
    "std::future<reflexio::reflexio_fat_view<zelk::feed_state_t> >",
    "std::future<std::vector<zelk::mc_sample_t, std::allocator<zelk::mc_sample_t> > >",
    "circular_vector_t<zelk::mc_sample_t>", "rx_tx_stats_t", "BootKey", "bus_node_info_t", "TimeSource", "ZelkSerialHub", "ZelkClientCpp",
]


def test_registration_order():
    names = list(z.__dict__)
    positions = [names.index(n) for n in REGISTRATION_ORDER]
    assert positions == sorted(positions), [n for _, n in sorted(zip(positions, REGISTRATION_ORDER))]
    # FaultType comes with the fault member of the state record, before the records after it;
    # the explicit registration later in that step found it there and changed nothing.
    assert names.index("feed_state_t") < names.index("FaultType") < names.index("mc_sample_t")
    assert names.count("FaultType") == 1 and names.count("scalar_t") == 1
    assert isinstance(z.scalar_t(2.0), z.scalar_t)



def test_pickling_of_other_pybind11_modules_is_untouched():
    import _pybind_neighbour as other
    base = type(z.seconds(1.0)).__mro__[1]
    assert type(other.Opaque()).__mro__[1] is base  # one pybind11 base type for both modules
    assert "__reduce_ex__" not in vars(base)
    assert other.Opaque.__reduce_ex__ is other.Point.__reduce_ex__ is object.__reduce_ex__
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(other.Point(3, 4), protocol))
        assert (copy.x, copy.y) == (3, 4)
        with pytest.raises(TypeError, match="cannot pickle"):
            pickle.dumps(other.Opaque(), protocol)
    # This module's classes carry the old-protocol reduction themselves.
    assert "__reduce_ex__" in vars(z.seconds) and "__reduce_ex__" in vars(z.ZelkGatewaySim)


def test_old_pickle_protocols_never_abort(tmp_path):
    # Run apart: the fault this guards against ends the interpreter.
    script = """if True:
        import pickle, _zelk_pybind as z, _zelk_test_module as t
        objects = [z.zelk_mc_conf_t(), z.seconds(1.5), z.version_info_t("a-b-c"), t.make_stats(),
                   z.BootKey.update_app, z.ConnectionType.CAN]
        for o in objects:
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                try:
                    assert pickle.loads(pickle.dumps(o, protocol)) == o
                    print("same", end=" ")
                except TypeError as e:
                    assert str(e).startswith("cannot pickle"), e
                    print("refused", end=" ")
            print(type(o).__name__)
    """
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 6 and all(len(line.split()) == 7 for line in lines)
    assert lines[-1] == "same " * 6 + "ConnectionType"
