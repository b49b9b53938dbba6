"""Failures the module must survive: allocations that fail inside it, a call after its state is
cleared. Each runs in a subprocess, since the fault could end the process."""

import os
import subprocess
import sys
import textwrap

import pytest

# The fault-injection library of the development build: a preloaded operator new that fails the
# allocation after n successful ones.
FAIL_NEW = os.environ.get("QUARVEL_FAIL_NEW")


def run_python(script, *args, env=None):
    return subprocess.run(
        [sys.executable, "-I", "-c", textwrap.dedent(script), *args],
        capture_output=True,
        text=True,
        check=False,
        env=env,
    )


# Each call allocates with the standard library somewhere: the decoder's buffers and the stack of
# open containers, the serializer's sort buffers, decline reasons and notes, and the message of a
# failed utcoffset().
FAILING_ALLOCATIONS = """
import ctypes, datetime, gc, json, sys
import numpy, quarvel

fail_new_after = ctypes.CDLL(sys.argv[1]).quarvel_fail_new_after
fail_new_after.argtypes = [ctypes.c_long]

class BadZone(datetime.tzinfo):
    def utcoffset(self, value):
        raise ValueError("no offset " * 20)

deep = b"[" * 1000 + b"{\\"k\\": [1, 2.5, \\"x\\\\n\\"]}" + b"]" * 1000
records = json.dumps([{"id": i, "name": "n" * (i % 70), "v": [i, -i]} for i in range(300)])
calls = {
    "loads deep": lambda: quarvel.loads(deep),
    "loads records": lambda: quarvel.loads(records),
    "dumps sorted": lambda: quarvel.dumps({str(i): i for i in range(50)}, option=quarvel.OPT_SORT_KEYS),
    "dumps declined array": lambda: quarvel.dumps(numpy.zeros((3, 4)).T, option=quarvel.OPT_SERIALIZE_NUMPY),
    "dumps utcoffset": lambda: quarvel.dumps(datetime.datetime(2024, 1, 1, tzinfo=BadZone())),
}
for name, call in calls.items():
    memory_errors = 0
    for n in range(60):
        fail_new_after(n)
        try:
            call()
        except MemoryError:
            memory_errors += 1
        except (TypeError, ValueError):
            pass
        finally:
            fail_new_after(-1)
        assert gc.isenabled(), f"{name}: the collector stayed paused after failing allocation {n}"
    assert memory_errors > 0, f"{name}: no allocation failed"
print("ok")
"""


@pytest.mark.skipif(FAIL_NEW is None, reason="needs the development build's fault-injection library")
def test_failed_allocations_raise_memory_error():
    result = run_python(FAILING_ALLOCATIONS, FAIL_NEW, env={**os.environ, "LD_PRELOAD": FAIL_NEW})
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr[-3000:]


# Runs the module's clear hook through its definition, as the collector does at interpreter
# shutdown, and calls the functions afterwards.
CLEARED_STATE = """
import ctypes, quarvel

module = quarvel.quarvel
ctypes.pythonapi.PyModule_GetDef.restype = ctypes.POINTER(ctypes.c_void_p)
ctypes.pythonapi.PyModule_GetDef.argtypes = [ctypes.py_object]
definition = ctypes.pythonapi.PyModule_GetDef(module)
# PyModuleDef: the base (object header, m_init, m_index, m_copy), then m_name, m_doc, m_size,
# m_methods, m_slots, m_traverse, m_clear.
assert ctypes.string_at(definition[5]) == b"quarvel.quarvel"
# PYFUNCTYPE calls with the GIL held, which the hook needs.
clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(definition[11])
assert clear(module) == 0
try:
    module.loads(b"[1, 2")
except ValueError as error:
    print(type(error).__name__, error)
print(module.loads(b'{"a": [1, "b"]}'), module.dumps({"a": [1, "b"]}))
"""


def test_loads_after_the_state_is_cleared():
    result = run_python(CLEARED_STATE)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "ValueError unexpected character\n{'a': [1, 'b']} b'{\"a\":[1,\"b\"]}'\n"
