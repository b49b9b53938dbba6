"""The one table of libraries and their calls, read by every case and by the sub-interpreter case."""

from __future__ import annotations

import functools
import importlib
from dataclasses import dataclass
from typing import Any, Callable

# The numpy route of a library that writes array.tolist() with its own dumps.
TOLIST = "tolist"

# A binder takes the imported module and returns the function a case calls with one argument.
Binder = Callable[[Any], Callable[[Any], Any]]


def json_input(text: bytes | str, value: Any) -> bytes | str:
    return text


@dataclass(frozen=True)
class Library:
    """A JSON library (or the marshal reference) as the benchmark calls it.

    `native` is the compiled module whose import decides whether the library runs in a
    sub-interpreter: some packages quietly fall back to pure Python when their extension refuses.
    `numpy` is how it writes a numpy array: a binder of its own, TOLIST for its dumps of
    array.tolist() (what one does without quarvel), None to leave it out of the numpy cases.
    A reference is timed beside the libraries but never counted as a peer.
    """

    name: str
    module: str
    native: str
    loads: Binder
    dumps: Binder | None
    indent: Binder | None = None
    numpy: Binder | str | None = None
    reference: bool = False
    # What loads reads, made from the JSON text (bytes or str) and the document's value.
    encode_input: Callable[[bytes | str, Any], Any] = json_input


def marshal_input(text: bytes | str, value: Any) -> bytes:
    import marshal

    return marshal.dumps(value)


def msgspec_module(module: Any) -> Any:
    """msgspec's JSON functions live in a submodule the package does not import itself."""
    return importlib.import_module("msgspec.json")


LIBRARIES = (
    Library("quarvel", "quarvel", "quarvel",
            loads=lambda m: m.loads,
            dumps=lambda m: m.dumps,
            indent=lambda m: functools.partial(m.dumps, option=m.OPT_INDENT_2),
            numpy=lambda m: functools.partial(m.dumps, option=m.OPT_SERIALIZE_NUMPY)),
    Library("json", "json", "_json",
            loads=lambda m: m.loads,
            dumps=lambda m: functools.partial(m.dumps, separators=(",", ":")),
            indent=lambda m: functools.partial(m.dumps, indent=2),
            numpy=TOLIST),
    Library("ujson", "ujson", "ujson",
            loads=lambda m: m.loads,
            dumps=lambda m: m.dumps,
            indent=lambda m: functools.partial(m.dumps, indent=2)),
    Library("rapidjson", "rapidjson", "rapidjson",
            loads=lambda m: m.loads,
            dumps=lambda m: m.dumps,
            indent=lambda m: functools.partial(m.dumps, indent=2)),
    Library("simplejson", "simplejson", "simplejson._speedups",
            loads=lambda m: m.loads,
            dumps=lambda m: functools.partial(m.dumps, separators=(",", ":")),
            indent=lambda m: functools.partial(m.dumps, indent=2)),
    Library("msgspec", "msgspec", "msgspec._core",
            loads=lambda m: msgspec_module(m).Decoder().decode,
            dumps=lambda m: msgspec_module(m).Encoder().encode,
            numpy=TOLIST),
    # The floor of loads: marshal builds the same objects from its own format, with no parsing of
    # text, so quarvel's time over it is what parsing JSON costs on top of object creation.
    Library("marshal", "marshal", "marshal",
            loads=lambda m: m.loads,
            dumps=None,
            reference=True,
            encode_input=marshal_input),
)

BY_NAME = {library.name: library for library in LIBRARIES}
NAMES = tuple(library.name for library in LIBRARIES)
PEERS = tuple(library.name for library in LIBRARIES if library.name != "quarvel"
              and not library.reference)
REFERENCES = tuple(library.name for library in LIBRARIES if library.reference)
# The peer quarvel's targets are set against.
TARGET_PEER = "msgspec"


def import_libraries() -> tuple[dict[str, Any], dict[str, str]]:
    """Imports every library it can; returns the modules and, for the others, why not."""
    modules: dict[str, Any] = {}
    missing: dict[str, str] = {}
    for library in LIBRARIES:
        try:
            modules[library.name] = importlib.import_module(library.module)
        except Exception as error:  # a half-built extension raises more than ImportError
            missing[library.name] = f"{type(error).__name__}: {error}"
    return modules, missing


# The operations a library may offer, each the name of a Library field.
OPERATIONS = ("loads", "dumps", "indent", "numpy")


def binder(library: Library, operation: str) -> Binder | None:
    """The library's binder for an operation, or None when it does not offer it."""
    found = getattr(library, operation)
    if found != TOLIST:
        return found
    dumps = library.dumps

    def bind(module: Any) -> Callable[[Any], Any]:
        write = dumps(module)
        return lambda array: write(array.tolist())

    return bind


def version_of(module: Any) -> str:
    version = getattr(module, "__version__", None) or getattr(module, "version", None)
    return str(version) if version else "stdlib"


def bound(name: str, operation: str) -> Callable[[Any], Any]:
    """The library's function for one operation (loads, dumps, indent), imported here.

    The sub-interpreter case calls this inside each interpreter, so that those use the same
    calls as the main one.
    """
    library = BY_NAME[name]
    importlib.import_module(library.native)
    return binder(library, operation)(importlib.import_module(library.module))
