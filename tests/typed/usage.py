"""Typed use of quarvel's public interface; `mypy --strict` checks it against the stub."""

import datetime
from typing import Any

import quarvel
from quarvel.cli import main


def default(value: object) -> Any:
    if isinstance(value, set):
        return sorted(value)
    raise TypeError(type(value).__name__)


def round_trip(document: dict[str, Any]) -> dict[str, Any]:
    option = quarvel.OPT_INDENT_2 | quarvel.OPT_SORT_KEYS | quarvel.OPT_NAIVE_UTC
    text: bytes = quarvel.dumps(document, default=default, option=option)
    value: Any = quarvel.loads(memoryview(text))
    assert isinstance(value, dict)
    return value


def position_of_error(text: str | bytes | bytearray) -> int | None:
    try:
        quarvel.loads(text)
    except quarvel.JSONDecodeError as exc:
        return exc.pos
    return None


def failing_encode() -> str | None:
    try:
        quarvel.dumps(object())
    except quarvel.JSONEncodeError as exc:
        return str(exc)
    return None


if __name__ == "__main__":
    round_trip({"at": datetime.datetime(2024, 3, 9), "tags": {"b", "a"}})
    position_of_error(b"[1,]")
    failing_encode()
    status: int = main(["--check", "-"])
