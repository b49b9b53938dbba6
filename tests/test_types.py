"""How datetime and numpy types are found: only among imported modules, refreshed when replaced."""

import subprocess
import sys
import textwrap
import types

import pytest

from quarvel import OPT_SERIALIZE_NUMPY, dumps


def run_isolated(script):
    result = subprocess.run(
        [sys.executable, "-I", "-c", textwrap.dedent(script)], capture_output=True, text=True, check=False
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_numpy_never_imported():
    out = run_isolated(
        """
        import sys, quarvel
        class Thing:
            pass
        try:
            quarvel.dumps(Thing(), option=quarvel.OPT_SERIALIZE_NUMPY)
        except TypeError as exc:
            print(exc)
        print("numpy" in sys.modules)
        """
    )
    assert out == "Type is not JSON serializable: Thing\nFalse\n"


def test_numpy_imported_after_the_module():
    out = run_isolated(
        """
        import quarvel
        import numpy
        print(quarvel.dumps(numpy.arange(3), option=quarvel.OPT_SERIALIZE_NUMPY).decode())
        """
    )
    assert out == "[0,1,2]\n"


@pytest.fixture
def numpy_entry():
    np = pytest.importorskip("numpy")
    saved = sys.modules["numpy"]
    yield np
    sys.modules["numpy"] = saved
    dumps(np.float64(1), option=OPT_SERIALIZE_NUMPY)  # let the cache find the real numpy again


def test_cached_types_survive_removal_from_the_registry(numpy_entry):
    np = numpy_entry
    assert dumps(np.int8(3), option=OPT_SERIALIZE_NUMPY) == b"3"
    del sys.modules["numpy"]
    assert dumps([np.int8(3), object()], option=OPT_SERIALIZE_NUMPY, default=lambda v: 0) == b"[3,0]"


def test_replaced_module_is_reloaded(numpy_entry):
    np = numpy_entry
    assert dumps(np.int8(3), option=OPT_SERIALIZE_NUMPY) == b"3"

    class Fake:
        pass

    fake = types.ModuleType("numpy")
    for name in ["ndarray", "float64", "float32", "float16", "int8", "int16", "int32", "int64", "uint8",
                 "uint16", "uint32", "uint64", "bool_", "datetime64"]:
        setattr(fake, name, type(name, (), {}))
    sys.modules["numpy"] = fake
    # Cached types match without a look-up, until a value that matches none of them makes the
    # call look again: from then on the new module's types are the numpy types.
    assert dumps(np.int8(3), option=OPT_SERIALIZE_NUMPY) == b"3"
    value = [np.int8(3), object(), np.int8(3), fake.int8()]
    assert dumps(value, option=OPT_SERIALIZE_NUMPY, default=lambda v: type(v).__name__) == (
        b'[3,"object","int8","int8"]'
    )


def test_incomplete_module_leaves_the_group_empty(numpy_entry):
    np = numpy_entry
    fake = types.ModuleType("numpy")
    fake.ndarray = np.ndarray
    sys.modules["numpy"] = fake
    value = [object(), np.zeros(1)]
    assert dumps(value, option=OPT_SERIALIZE_NUMPY, default=lambda v: "d") == b'["d","d"]'
    sys.modules["numpy"] = np
    assert dumps(value, option=OPT_SERIALIZE_NUMPY, default=lambda v: "d") == b'["d",[0.0]]'
    sys.modules["numpy"] = "not a module"
    assert dumps(value, option=OPT_SERIALIZE_NUMPY, default=lambda v: "d") == b'["d","d"]'


def test_numpy_scalar_subclass_is_not_matched(numpy_entry):
    np = numpy_entry

    class MyFloat(np.float64):
        pass

    # A float64 subclass is also a Python float subclass: not claimed natively either way.
    assert dumps(MyFloat(1.5), option=OPT_SERIALIZE_NUMPY, default=lambda v: "d") == b'"d"'
