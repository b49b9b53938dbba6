"""The command line: checks and reformats JSON files and JSON Lines streams."""

import argparse
import contextlib
import mmap
import os
import stat
import sys
from collections.abc import Callable, Iterator, Sequence
from typing import BinaryIO

from . import (
    OPT_APPEND_NEWLINE,
    OPT_INDENT_2,
    OPT_SORT_KEYS,
    JSONDecodeError,
    __version__,
    dumps,
    loads,
)

STDIN = "-"
STDIN_LABEL = "<stdin>"
STDOUT_LABEL = "<stdout>"
# The bytes JSON treats as whitespace: a JSON Lines line made of them alone is blank.
JSON_SPACE = b" \t\r\n"

EXAMPLES = """\
examples:
  python -m quarvel data.json                   compact data.json to standard output
  python -m quarvel --indent --sort-keys data.json
  python -m quarvel --newline < data.json       read standard input, end with a newline
  python -m quarvel --indent -o data.json data.json
                                                reformat a file in place
  python -m quarvel --check *.json              one line per invalid file, nothing written
  python -m quarvel --lines events.jsonl        one compact document per line
  python -m quarvel --version                   the version of quarvel
"""

# Receives one document's bytes; None when only checking.
Sink = Callable[[bytes], object] | None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        description="Check and reformat JSON files; compact output by default.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="files to read; standard input when none is given or for -")
    parser.add_argument("--indent", action="store_true", help="two-space indentation")
    parser.add_argument("--sort-keys", action="store_true", help="object keys in byte order")
    parser.add_argument("--newline", action=argparse.BooleanOptionalAction, default=None,
                        help="end the output with a newline (default: only on a terminal)")
    parser.add_argument("--lines", action="store_true",
                        help="JSON Lines: one document per line, blank lines skipped")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true",
                      help="only validate, reporting FILE:LINE:COLUMN: MESSAGE per invalid input")
    mode.add_argument("-o", "--output", metavar="FILE",
                      help="write to FILE, replaced only when every input was valid")
    parser.add_argument("--version", action="version", version=f"quarvel {__version__}")
    return parser


def report(*parts: object) -> None:
    print(*parts, sep=": ", file=sys.stderr)


def reason(exc: OSError) -> str:
    return exc.strerror or str(exc)


def report_decode_error(name: str, line: int, exc: JSONDecodeError) -> None:
    report(f"{name}:{line}:{exc.colno}", exc.msg)


@contextlib.contextmanager
def open_input(name: str) -> Iterator[BinaryIO]:
    if name == STDIN:
        yield sys.stdin.buffer
    else:
        with open(name, "rb") as file:
            yield file


@contextlib.contextmanager
def whole_document(file: BinaryIO) -> Iterator[bytes | memoryview]:
    """A regular file is mapped read-only and handed over as a view, so that no second copy of
    it is made; pipes, terminals and empty files are read."""
    info = os.fstat(file.fileno())
    if not stat.S_ISREG(info.st_mode) or info.st_size == 0:
        yield file.read()
        return
    with mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapping:
        with memoryview(mapping) as view:
            yield view


def dump_options(indent: bool, sort_keys: bool) -> int:
    return (OPT_INDENT_2 if indent else 0) | (OPT_SORT_KEYS if sort_keys else 0)


def convert_document(name: str, file: BinaryIO, sink: Sink, option: int) -> bool:
    with whole_document(file) as data:
        try:
            value = loads(data)
        except JSONDecodeError as exc:
            report_decode_error(name, exc.lineno, exc)
            return False
    if sink is not None:
        sink(dumps(value, option=option))
    return True


def convert_lines(name: str, file: BinaryIO, sink: Sink, option: int) -> bool:
    """Every line is read, so that each bad one is reported."""
    valid = True
    for number, line in enumerate(file, start=1):
        document = line.rstrip(b"\n")
        if not document.strip(JSON_SPACE):
            continue
        try:
            value = loads(document)
        except JSONDecodeError as exc:
            report_decode_error(name, number, exc)
            valid = False
            continue
        if sink is not None:
            sink(dumps(value, option=option | OPT_APPEND_NEWLINE))
    return valid


def convert_input(name: str, lines: bool, sink: Sink, option: int) -> bool:
    label = STDIN_LABEL if name == STDIN else name
    convert = convert_lines if lines else convert_document
    try:
        with open_input(name) as file:
            return convert(label, file, sink, option)
    except OSError as exc:
        report(label, reason(exc))
        return False


def convert_all(names: Sequence[str], lines: bool, sink: Sink, option: int,
                final_newline: bool) -> bool:
    """Documents of several inputs are separated by newlines, and --newline adds a last one."""
    valid = True
    for index, name in enumerate(names):
        last = index == len(names) - 1
        newline = OPT_APPEND_NEWLINE if final_newline or not last else 0
        valid = convert_input(name, lines, sink, option | newline) and valid
    return valid


class AtomicOutput:
    """A temporary file beside the target that replaces it on commit and is removed otherwise,
    so that a failure never leaves a truncated target. The target keeps its permissions; a new
    one gets those of a newly created file."""

    def __init__(self, target: str) -> None:
        self.target = target
        import tempfile  # it brings shutil and random: only -o pays for their import

        folder = os.path.dirname(os.path.abspath(target))
        descriptor, self.temporary = tempfile.mkstemp(
            dir=folder, prefix=f".{os.path.basename(target)}.", suffix=".tmp")
        self.file = os.fdopen(descriptor, "wb")
        try:
            os.chmod(descriptor, target_mode(target))
        except OSError:
            self.__exit__()
            raise

    def __enter__(self) -> "AtomicOutput":
        return self

    def commit(self) -> None:
        self.file.close()
        os.replace(self.temporary, self.target)

    def __exit__(self, *exc_info: object) -> None:
        if not self.file.closed:
            self.file.close()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.temporary)


def target_mode(target: str) -> int:
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


class OutputFailed(Exception):
    """Writing the output failed: kept apart from OSError, which stands for an unreadable input."""

    def __init__(self, cause: OSError) -> None:
        super().__init__(cause)
        self.cause = cause


@contextlib.contextmanager
def writing() -> Iterator[None]:
    try:
        yield
    except OSError as exc:
        raise OutputFailed(exc) from exc


def output_sink(write: Callable[[bytes], object]) -> Sink:
    def sink(data: bytes) -> None:
        with writing():
            write(data)

    return sink


def write_to_file(target: str, convert: Callable[[Sink], bool]) -> bool:
    try:
        with AtomicOutput(target) as output:
            valid = convert(output_sink(output.file.write))
            if valid:
                output.commit()
            return valid
    except OutputFailed as failure:
        report(target, reason(failure.cause))
    except OSError as exc:
        report(target, reason(exc))
    return False


def write_to_stdout(convert: Callable[[Sink], bool]) -> bool:
    out = sys.stdout.buffer
    try:
        valid = convert(output_sink(out.write))
        with writing():
            out.flush()
        return valid
    except OutputFailed as failure:
        # The interpreter flushes standard output again at exit: that must not fail too.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        # A reader that has gone (`| head`) is no error worth a message.
        if not isinstance(failure.cause, BrokenPipeError):
            report(STDOUT_LABEL, reason(failure.cause))
        return False


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns 0 when every input was valid, 1 otherwise (2, for wrong usage,
    comes from argparse)."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.lines and args.indent:
        parser.error("--indent writes several lines per document; --lines writes one")
    names: list[str] = args.files or [STDIN]
    option = dump_options(args.indent, args.sort_keys)

    def convert(sink: Sink, final_newline: bool) -> bool:
        return convert_all(names, args.lines, sink, option, final_newline)

    if args.check:
        valid = convert(None, False)
    elif args.output is not None:
        valid = write_to_file(args.output, lambda sink: convert(sink, bool(args.newline)))
    else:
        final_newline = sys.stdout.isatty() if args.newline is None else args.newline
        valid = write_to_stdout(lambda sink: convert(sink, final_newline))
    return 0 if valid else 1
