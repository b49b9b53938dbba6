"""The module object: attributes, constants, exception types, signatures, sub-interpreters."""

import inspect
import json
import textwrap

import pytest

import quarvel

OPTIONS = {
    "OPT_APPEND_NEWLINE": 1024,
    "OPT_INDENT_2": 1,
    "OPT_NAIVE_UTC": 2,
    "OPT_NON_STR_KEYS": 4,
    "OPT_OMIT_MICROSECONDS": 8,
    "OPT_PASSTHROUGH_DATACLASS": 2048,
    "OPT_PASSTHROUGH_DATETIME": 512,
    "OPT_PASSTHROUGH_SUBCLASS": 256,
    "OPT_SERIALIZE_DATACLASS": 0,
    "OPT_SERIALIZE_NUMPY": 16,
    "OPT_SERIALIZE_UUID": 0,
    "OPT_SORT_KEYS": 32,
    "OPT_STRICT_INTEGER": 64,
    "OPT_UTC_Z": 128,
}


@pytest.mark.parametrize(("name", "value"), OPTIONS.items())
def test_option_constants(name, value):
    assert getattr(quarvel, name) == value
    assert type(getattr(quarvel, name)) is int


def test_nonzero_options_are_distinct_single_bits():
    values = [getattr(quarvel, name) for name in dir(quarvel) if name.startswith("OPT_")]
    bits = [v for v in values if v]
    assert len(values) == 14
    assert len(bits) == 12 and len(set(bits)) == 12
    assert all(v & (v - 1) == 0 and 1 <= v <= 2048 for v in bits)


def test_attributes():
    assert quarvel.__version__ == "0.2.0"
    assert quarvel.JSONEncodeError is TypeError
    assert issubclass(quarvel.JSONDecodeError, json.JSONDecodeError)
    assert quarvel.JSONDecodeError.__module__ + "." + quarvel.JSONDecodeError.__qualname__ == (
        "quarvel.JSONDecodeError"
    )
    assert quarvel.quarvel.__name__ == "quarvel.quarvel"
    assert quarvel.quarvel.__doc__ == "Fast JSON that is safe in per-interpreter-GIL sub-interpreters."
    assert set(quarvel.__all__) <= set(dir(quarvel))


def test_signatures():
    assert str(inspect.signature(quarvel.dumps)) == "(obj, /, default=None, option=None)"
    assert str(inspect.signature(quarvel.loads)) == "(obj, /)"
    assert quarvel.dumps.__doc__ == "Serialize obj to JSON bytes."
    assert quarvel.loads.__doc__ == "Deserialize JSON from bytes, bytearray, memoryview, or str."


def test_stubs_name_every_public_attribute():
    import pathlib

    stub = pathlib.Path(quarvel.__file__).with_name("__init__.pyi").read_text()
    for name in quarvel.__all__ + ["_str_fastpath"]:
        assert name in stub, name
    assert pathlib.Path(quarvel.__file__).with_name("py.typed").exists()


SUBINTERPRETER_SCRIPT = textwrap.dedent(
    """
    import json, quarvel
    assert quarvel.JSONEncodeError is TypeError
    assert issubclass(quarvel.JSONDecodeError, json.JSONDecodeError)
    assert quarvel._str_fastpath is True
    try:
        quarvel.loads(b"[1,]")
    except quarvel.JSONDecodeError as exc:
        raised = type(exc) is quarvel.JSONDecodeError and exc.pos == 3
    result = (id(quarvel.JSONDecodeError), quarvel.JSONDecodeError.__qualname__, raised,
              quarvel.dumps([None, True, [1.5, "x"]], option=quarvel.OPT_INDENT_2),
              quarvel.loads(b'{"k": [1, 2.5, "v"]}'))
    """
)


def test_isolated_subinterpreters_run_at_once():
    import threading
    from concurrent import interpreters

    interps = [interpreters.create() for _ in range(2)]
    errors = []

    def work(interp):
        try:
            interp.exec(SUBINTERPRETER_SCRIPT)
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(interp,)) for interp in interps]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    ids = []
    for interp in interps:
        queue = interpreters.create_queue()
        interp.prepare_main(q=queue)
        interp.exec("q.put(repr(result))")
        ident, qualname, raised, dumped, loaded = eval(queue.get())
        interp.close()
        assert qualname == "JSONDecodeError" and raised
        assert dumped == b'[\n  null,\n  true,\n  [\n    1.5,\n    "x"\n  ]\n]'
        assert loaded == {"k": [1, 2.5, "v"]}
        ids.append(ident)
    assert ids[0] != ids[1] and id(quarvel.JSONDecodeError) not in ids
