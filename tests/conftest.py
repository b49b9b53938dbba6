"""Shared fixtures; the suite runs against the installed package, never the source folder."""

import os
import pathlib

import pytest

import quarvel

PROJECT = pathlib.Path(__file__).resolve().parent.parent
SHARED = pathlib.Path(os.environ.get("QUARVEL_SHARED", PROJECT.parent / "shared"))
BENCH_DIR = SHARED / "corpus" / "bench"
CONFORMANCE_DIR = SHARED / "corpus" / "conformance" / "test_parsing"

assert not pathlib.Path(quarvel.__file__).resolve().is_relative_to(PROJECT / "python"), (
    "tests must import the installed quarvel, not the source folder"
)


# The suite also runs against a build that never reads str bytes directly.
EXPECT_STR_FASTPATH = os.environ.get("QUARVEL_EXPECT_STR_FASTPATH", "1") == "1"
assert quarvel._str_fastpath is EXPECT_STR_FASTPATH


def bench_documents():
    return sorted(BENCH_DIR.glob("*.json"))


@pytest.fixture(params=["canada.json", "citm_catalog.json", "twitter.json"])
def bench_document(request):
    path = BENCH_DIR / request.param
    if not path.exists():
        pytest.skip(f"{path} is not there")
    return path.read_bytes()
