"""The timed cases: what each library is asked to do, how its answer is checked, the targets."""

from __future__ import annotations

import functools
import json
from dataclasses import dataclass, field
from typing import Any, Callable

from . import commands, documents, libraries

# A case's target: quarvel's time over the named library's (or the fastest peer's) at most LIMIT.
FASTEST = "fastest peer"


@dataclass(frozen=True)
class Target:
    against: str
    limit: float


LOADS_TARGETS = (Target(libraries.TARGET_PEER, 0.8), Target("marshal", 1.25))
DUMPS_TARGETS = (Target(libraries.TARGET_PEER, 0.8),)
INDENT_TARGETS = (Target(FASTEST, 0.3),)
NUMPY_TARGETS = (Target(FASTEST, 0.2),)


@dataclass
class Case:
    """One row of the tables: the same work done by each library.

    calls maps a library name to a zero-argument callable doing one operation; check returns
    None when that callable's result is right, or a short reason when it is not. A case that
    runs in other processes times one collector mode only: ours does not reach them.
    """

    name: str
    calls: dict[str, Callable[[], Any]]
    check: Callable[[Any], str | None]
    targets: tuple[Target, ...] = ()
    notes: dict[str, str] = field(default_factory=dict)  # why a library has no entry
    in_process: bool = True


class Skip(Exception):
    """Raised by a case group whose workload cannot run here; the message says why."""


# A group of cases made only when it is about to run, so that one document's value at a time is
# alive: every value held would add to the collector's work in the timed samples.
CaseGroup = Callable[[], list[Case]]


def canonical(value: Any) -> str:
    """A text that differs whenever two decoded documents differ in value, type or key order.

    Plain == would accept 1 for 1.0, True for 1 and reordered keys; json.dumps tells them apart.
    """
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=True)


def decoded_check(reference: Any) -> Callable[[Any], str | None]:
    want = canonical(reference)

    def check(result: Any) -> str | None:
        try:
            got = canonical(result)
        except (TypeError, ValueError) as error:
            return f"result is not plain JSON data ({error})"
        if got == want:
            return None
        at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b),
                  min(len(got), len(want)))
        return f"differs from json.loads at character {at} of the compact re-encoding"

    return check


def encoded_check(document: Any, indented: bool) -> Callable[[Any], str | None]:
    want = canonical(document)

    def check(output: Any) -> str | None:
        if not isinstance(output, (bytes, str)):
            return f"returned {type(output).__name__}, not bytes or str"
        raw = output.encode() if isinstance(output, str) else output
        if indented and b"\n  " not in raw:
            return "output is not indented"
        if not indented and b"\n" in raw:
            return "compact output holds a line break"
        try:
            got = canonical(json.loads(raw))
        except ValueError as error:
            return f"output is not valid JSON ({error})"
        return None if got == want else "output does not parse back to the document"

    return check


def bind(modules: dict[str, Any], operation: str) -> tuple[dict[str, Callable[[Any], Any]],
                                                            dict[str, str]]:
    """Each imported library's function for the operation, and notes for the peers without one.

    A binding that fails (an option missing from a half-built quarvel) becomes a function that
    raises, so the library shows as n/a with the reason instead of stopping the run.
    """
    functions: dict[str, Callable[[Any], Any]] = {}
    notes: dict[str, str] = {}
    for library in libraries.LIBRARIES:
        if library.name not in modules:
            continue
        binder = libraries.binder(library, operation)
        if binder is None:
            if library.name in libraries.PEERS:
                notes[library.name] = f"no {operation}"
            continue
        try:
            functions[library.name] = binder(modules[library.name])
        except Exception as error:
            functions[library.name] = failing(error)
    return functions, notes


def failing(error: Exception) -> Callable[[Any], Any]:
    def call(_: Any) -> Any:
        raise error

    return call


def applied(functions: dict[str, Callable[[Any], Any]],
            argument: Callable[[str], Any]) -> dict[str, Callable[[], Any]]:
    """Zero-argument calls: each function with the argument made for its library."""
    return {name: (lambda f=function, a=argument(name): f(a)) for name, function in functions.items()}


def document_cases(modules: dict[str, Any]) -> list[CaseGroup]:
    """Per timed document: dumps (compact and indented) and loads (from bytes and from str)."""
    return [functools.partial(file_cases, modules, document) for document in documents.TIMED]


def file_cases(modules: dict[str, Any], document: documents.Document) -> list[Case]:
    try:
        raw = document.read()
    except documents.MissingDocument as error:
        raise Skip(f"{document.name} skipped: {error}") from None
    text = raw.decode("utf-8")
    value = json.loads(raw)
    dumps, dumps_notes = bind(modules, "dumps")
    indent, indent_notes = bind(modules, "indent")
    loads, loads_notes = bind(modules, "loads")

    def loads_input(text_form: bytes | str) -> Callable[[str], Any]:
        return lambda name: libraries.BY_NAME[name].encode_input(text_form, value)

    def the_value(name: str) -> Any:
        return value

    return [
        Case(f"dumps {document.name}", applied(dumps, the_value),
             encoded_check(value, indented=False), DUMPS_TARGETS, dumps_notes),
        Case(f"dumps indent {document.name}", applied(indent, the_value),
             encoded_check(value, indented=True), INDENT_TARGETS, indent_notes),
        Case(f"loads bytes {document.name}", applied(loads, loads_input(raw)),
             decoded_check(value), LOADS_TARGETS, loads_notes),
        Case(f"loads str {document.name}", applied(loads, loads_input(text)),
             decoded_check(value), LOADS_TARGETS, loads_notes),
    ]


# dtype, shape: one million elements each.
NUMPY_ARRAYS = (
    ("float64", (1000, 1000)),
    ("float32", (1000, 1000)),
    ("int64", (1000, 1000)),
    ("bool", (1000, 1000)),
)


def numpy_cases(modules: dict[str, Any]) -> list[CaseGroup]:
    return [functools.partial(numpy_array_cases, modules)]


def numpy_array_cases(modules: dict[str, Any]) -> list[Case]:
    """dumps of numpy arrays: quarvel reads their memory, the peers convert with tolist() first,
    that time included."""
    try:
        import numpy
    except ImportError as error:
        raise Skip(f"numpy cases skipped: {error}") from None
    generator = numpy.random.default_rng(20240601)
    functions, notes = bind(modules, "numpy")
    cases = []
    for dtype, shape in NUMPY_ARRAYS:
        if dtype == "bool":
            array = generator.random(shape) < 0.5
        elif dtype.startswith("float"):
            array = generator.standard_normal(shape).astype(dtype)
        else:
            limit = numpy.iinfo(dtype)
            array = generator.integers(limit.min, limit.max, shape, dtype=dtype, endpoint=True)
        size = "x".join(map(str, shape))
        cases.append(Case(f"dumps numpy {dtype} {size}", applied(functions, lambda _, a=array: a),
                          numpy_check(numpy, array), NUMPY_TARGETS))
    return cases


def numpy_check(numpy: Any, array: Any) -> Callable[[Any], str | None]:
    """The output must parse back to the array's values.

    float32 values are written as their shortest float32 digits, which differ from the digits of
    the same value widened to float64, so those are compared after rounding back to float32.
    Every other dtype must match array.tolist() exactly, type of each element included.
    """
    single = array.dtype == numpy.float32
    want = None if single else canonical(array.tolist())

    def check(output: Any) -> str | None:
        if not isinstance(output, (bytes, str)):
            return f"returned {type(output).__name__}, not bytes or str"
        try:
            parsed = json.loads(output)
        except ValueError as error:
            return f"output is not valid JSON ({error})"
        if not single:
            return None if canonical(parsed) == want else "output does not parse back to tolist()"
        try:
            values = numpy.array(parsed)
        except ValueError as error:  # ragged nesting
            return f"output is not an array of the right shape ({error})"
        if values.shape != array.shape or values.dtype != numpy.float64:
            return f"output parses to {values.dtype} {values.shape}, not float {array.shape}"
        if not numpy.array_equal(values.astype(numpy.float32), array):
            return "output does not round back to the float32 values"
        return None

    return check


def command_cases(modules: dict[str, Any]) -> list[CaseGroup]:
    return [functools.partial(command_line_cases, modules)]


def command_line_cases(modules: dict[str, Any]) -> list[Case]:
    """Each operation's command lines of commands.COMMANDS on the largest timed document that is a
    plain file, as subprocesses; a failing command raises, so the check case needs no output."""
    present = []
    for document in documents.TIMED:
        try:
            if not document.compressed:
                present.append((document.path().stat().st_size, document))
        except documents.MissingDocument:
            continue
    if not present:
        raise Skip("command case skipped: no document")
    document = max(present, key=lambda pair: pair[0])[1]
    path = document.path()
    value = json.loads(document.read())
    checks = {"indent": encoded_check(value, indented=True), "check": lambda output: None}
    return [
        Case(f"command {operation} {document.name}",
             {name: commands.runner(argv(path)) for name, argv in lines.items()},
             checks[operation], in_process=False)
        for operation, lines in commands.COMMANDS.items()
    ]


# Each entry takes the imported libraries and returns its groups of cases, in the order they run.
CASE_SOURCES: list[Callable[[dict[str, Any]], list[CaseGroup]]] = [
    document_cases, numpy_cases, command_cases,
]
