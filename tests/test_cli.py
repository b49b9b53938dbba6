"""The command line, run as `python -m quarvel` in a subprocess from a folder of fixture files."""

import json
import os
import pathlib
import pty
import shutil
import subprocess
import sys

import pytest

import quarvel

# The files each case finds in its working folder; "folder" is a directory.
FILES = {
    "good.json": '{"b": [1, 2], "a": "é"}'.encode(),
    "other.json": b"[true, null, 1.5]",
    "bad_utf8.json": b'["\xff"]',
    "empty.json": b"",
    "two_lines.json": b"[1,\n 2,,]",
    "events.jsonl": '{"a": 1}\n\n[1,]\n  \r\n"x"\n{"é": x}\n[2]'.encode(),
}

CASES = {
    "compact": (["good.json"], None, '{"b":[1,2],"a":"é"}', 0, []),
    "indent": (["--indent", "other.json"], None, "[\n  true,\n  null,\n  1.5\n]", 0, []),
    "sort keys": (["--sort-keys", "good.json"], None, '{"a":"é","b":[1,2]}', 0, []),
    "indent and sort keys": (
        ["--indent", "--sort-keys", "good.json"], None,
        '{\n  "a": "é",\n  "b": [\n    1,\n    2\n  ]\n}', 0, [],
    ),
    "newline": (["--newline", "other.json"], None, "[true,null,1.5]\n", 0, []),
    "no newline": (["--no-newline", "other.json"], None, "[true,null,1.5]", 0, []),
    "standard input": ([], b' {"k" : [ ] } ', '{"k":[]}', 0, []),
    "dash is standard input": (["other.json", "-"], b"7", "[true,null,1.5]\n7", 0, []),
    "several files, one per line": (
        ["other.json", "good.json", "--newline"], None,
        '[true,null,1.5]\n{"b":[1,2],"a":"é"}\n', 0, [],
    ),
    "invalid UTF-8": (["bad_utf8.json"], None, "", 1, ["bad_utf8.json:1:1: input is not valid UTF-8"]),
    "empty file": (["empty.json"], None, "", 1, ["empty.json:1:1: Input is a zero-length, empty document"]),
    "empty standard input": (
        ["--check"], b"", "", 1, ["<stdin>:1:1: Input is a zero-length, empty document"],
    ),
    "line and column": (
        ["two_lines.json"], None, "", 1,
        ["two_lines.json:2:4: invalid JSON (InternalError(TapeError))"],
    ),
    "missing file": (["missing.json"], None, "", 1, ["missing.json: No such file or directory"]),
    "directory": (["folder"], None, "", 1, ["folder: Is a directory"]),
    "check valid files": (["--check", "good.json", "other.json"], None, "", 0, []),
    "check goes on after a failure": (
        ["--check", "good.json", "empty.json", "other.json", "missing.json", "two_lines.json"],
        None, "", 1,
        [
            "empty.json:1:1: Input is a zero-length, empty document",
            "missing.json: No such file or directory",
            "two_lines.json:2:4: invalid JSON (InternalError(TapeError))",
        ],
    ),
    "one bad file in the middle": (
        ["other.json", "bad_utf8.json", "good.json"], None,
        '[true,null,1.5]\n{"b":[1,2],"a":"é"}', 1, ["bad_utf8.json:1:1: input is not valid UTF-8"],
    ),
    "lines": (
        ["--lines", "--sort-keys", "-"], b'{"b": 1, "a": [ ]}\n\n 2 \n', '{"a":[],"b":1}\n2\n', 0, [],
    ),
    "lines with bad lines": (
        ["--lines", "events.jsonl"], None, '{"a":1}\n"x"\n[2]\n', 1,
        [
            "events.jsonl:3:4: invalid JSON (InternalError(TapeError))",
            "events.jsonl:6:7: invalid JSON (InternalError(TapeError))",
        ],
    ),
    "check lines": (
        ["--check", "--lines", "events.jsonl"], None, "", 1,
        [
            "events.jsonl:3:4: invalid JSON (InternalError(TapeError))",
            "events.jsonl:6:7: invalid JSON (InternalError(TapeError))",
        ],
    ),
    "version": (["--version"], None, f"quarvel {quarvel.__version__}\n", 0, []),
}


@pytest.fixture
def folder(tmp_path):
    for name, content in FILES.items():
        (tmp_path / name).write_bytes(content)
    (tmp_path / "folder").mkdir()
    return tmp_path


def run_quarvel(args, folder, stdin=b"", **kwargs):
    return subprocess.run(
        [sys.executable, "-I", "-m", "quarvel", *args],
        input=stdin, capture_output=True, cwd=folder, check=False, **kwargs,
    )


@pytest.mark.parametrize(("args", "stdin", "stdout", "status", "errors"), CASES.values(), ids=CASES)
def test_command(folder, args, stdin, stdout, status, errors):
    result = run_quarvel(args, folder, stdin or b"")
    assert result.stderr.decode().splitlines() == errors
    assert result.stdout.decode() == stdout
    assert result.returncode == status


@pytest.mark.parametrize(
    ("args", "complaint"),
    [
        (["--frobnicate"], "unrecognized arguments: --frobnicate"),
        (["--check", "-o", "out.json", "good.json"], "not allowed with argument"),
        (["--lines", "--indent", "events.jsonl"], "--lines writes one"),
    ],
)
def test_wrong_usage(folder, args, complaint):
    result = run_quarvel(args, folder)
    assert result.returncode == 2
    assert complaint in result.stderr.decode().splitlines()[-1]
    assert not (folder / "out.json").exists()


@pytest.mark.parametrize(
    "option", ["--indent", "--sort-keys", "--newline", "--lines", "--check", "-o", "--version"]
)
def test_help_shows_every_option_with_an_example(folder, option):
    result = run_quarvel(["--help"], folder)
    assert result.returncode == 0
    options, examples = result.stdout.decode().split("\nexamples:\n")
    assert f"  {option}" in options
    assert f" {option} " in examples


def test_matches_the_standard_library_on_the_bench_documents(tmp_path, bench_document):
    (tmp_path / "doc.json").write_bytes(bench_document)
    result = run_quarvel(["--indent", "--sort-keys", "doc.json"], tmp_path)
    assert result.returncode == 0
    assert json.loads(result.stdout) == json.loads(bench_document)
    expected = json.dumps(json.loads(bench_document), indent=2, sort_keys=True, ensure_ascii=False)
    assert result.stdout.decode() == expected


def test_standard_input_from_a_regular_file(folder):
    # A redirected file is mapped rather than read through a pipe.
    with open(folder / "good.json", "rb") as stdin:
        result = subprocess.run([sys.executable, "-I", "-m", "quarvel"], stdin=stdin,
                                capture_output=True, cwd=folder, check=False)
    assert (result.returncode, result.stdout.decode()) == (0, '{"b":[1,2],"a":"é"}')


def test_newline_by_default_on_a_terminal(folder):
    controller, terminal = pty.openpty()
    if not os.isatty(terminal):
        os.close(controller)
        os.close(terminal)
        # qemu 7's user-mode emulator does not implement TCGETS2, which glibc's isatty uses.
        pytest.skip("this system cannot tell that a pseudo-terminal is a terminal")
    try:
        result = subprocess.run([sys.executable, "-I", "-m", "quarvel", "other.json"],
                                stdout=terminal, cwd=folder, check=False)
        output = os.read(controller, 1024)
    finally:
        os.close(controller)
        os.close(terminal)
    assert result.returncode == 0
    assert output == b"[true,null,1.5]\r\n"


def folder_listing(folder):
    return sorted(path.name for path in folder.iterdir())


def test_output_replaces_the_target(folder):
    target = folder / "out.json"
    target.write_bytes(b"old")
    target.chmod(0o640)
    result = run_quarvel(["--indent", "-o", "out.json", "other.json"], folder)
    assert result.returncode == 0 and result.stdout == b""
    assert target.read_bytes() == b"[\n  true,\n  null,\n  1.5\n]"
    assert target.stat().st_mode & 0o777 == 0o640
    assert folder_listing(folder) == sorted([*FILES, "folder", "out.json"])


def test_output_in_place(folder):
    result = run_quarvel(["--sort-keys", "--newline", "-o", "good.json", "good.json"], folder)
    assert result.returncode == 0
    assert (folder / "good.json").read_bytes() == '{"a":"é","b":[1,2]}\n'.encode()


@pytest.mark.parametrize("inputs", [["two_lines.json"], ["good.json", "missing.json"]])
def test_failed_conversion_leaves_the_target_untouched(folder, inputs):
    target = folder / "out.json"
    target.write_bytes(b"old")
    result = run_quarvel(["-o", "out.json", *inputs], folder)
    assert result.returncode == 1
    assert target.read_bytes() == b"old"
    assert folder_listing(folder) == sorted([*FILES, "folder", "out.json"])


def test_unwritable_output_folder(folder):
    result = run_quarvel(["-o", "nowhere/out.json", "good.json"], folder)
    assert result.returncode == 1
    assert result.stderr.decode() == "nowhere/out.json: No such file or directory\n"


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file whatever its permissions")
def test_unreadable_file(folder):
    (folder / "good.json").chmod(0)
    result = run_quarvel(["good.json"], folder)
    assert (result.returncode, result.stderr) == (1, b"good.json: Permission denied\n")


def test_console_script(folder):
    script = shutil.which("quarvel", path=pathlib.Path(sys.executable).parent)
    if script is None:
        pytest.skip("this environment was installed without console scripts")
    result = subprocess.run([script, "--check", "good.json"], cwd=folder, capture_output=True,
                            check=False)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


def test_failed_write_to_standard_output(folder):
    with open("/dev/full", "wb") as full:
        result = subprocess.run([sys.executable, "-I", "-m", "quarvel", "good.json", "other.json"],
                                stdout=full, stderr=subprocess.PIPE, cwd=folder, check=False)
    assert (result.returncode, result.stderr) == (1, b"<stdout>: No space left on device\n")


def test_reader_gone_is_no_error(folder):
    (folder / "long.json").write_bytes(b"[" + b"1," * 10**6 + b"1]")
    child = subprocess.Popen([sys.executable, "-I", "-m", "quarvel", "long.json"], cwd=folder,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.stdout.read(10) == b"[1,1,1,1,1"
    child.stdout.close()
    assert (child.wait(), child.stderr.read()) == (1, b"")
    child.stderr.close()
