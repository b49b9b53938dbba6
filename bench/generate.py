"""Deterministic generators of the documents no Debian package ships in the shape wanted.

Each generator takes a seeded random.Random and returns a JSON-ready value; the same seed gives
the same document on every machine, since random.Random's sequence is fixed across platforms.
"""

from __future__ import annotations

import random
import string
from typing import Any

# Words of several scripts, so that strings mix one-, two-, three- and four-byte UTF-8.
WORDS = (
    "the", "value", "parser", "über", "naïve", "café", "façade", "Straße", "smørrebrød",
    "Ελληνικά", "λόγος", "русский", "текст", "данные", "עברית", "العربية", "हिन्दी",
    "日本語", "東京", "データ", "中文", "数据", "한국어", "ไทย", "🙂", "🚀", "𝄞", "ꙮ",
)
# Characters JSON must escape, and the two that quoting most often meets.
ESCAPED = ('"', "\\", "\n", "\t", "\r", "\b", "\f", "\x00", "\x1f", "/")


def escaped_text(rng: random.Random, records: int = 600) -> list[dict[str, Any]]:
    """Articles whose bodies are long (1 to 16 KB) strings of mixed scripts and escapes."""
    return [
        {
            "id": index,
            "title": sentence(rng, rng.randint(3, 9)),
            "lang": rng.choice(("en", "de", "ru", "ja", "zh", "ar", "he", "hi")),
            "body": "\n".join(sentence(rng, rng.randint(8, 40))
                              for _ in range(rng.randint(6, 50))),
        }
        for index in range(records)
    ]


def sentence(rng: random.Random, words: int) -> str:
    parts = []
    for _ in range(words):
        word = rng.choice(WORDS)
        if rng.random() < 0.15:
            quote = rng.choice(ESCAPED)
            word = quote + word + quote
        parts.append(word)
    return " ".join(parts) + rng.choice((".", "!", "?", ' "quoted"', " C:\\path\\to"))


def nested_integers(rng: random.Random, trees: int = 400, depth: int = 14) -> list[Any]:
    """Trees of short arrays of small integers, nested up to `depth` levels."""
    return [integer_tree(rng, rng.randint(3, depth)) for _ in range(trees)]


def integer_tree(rng: random.Random, depth: int) -> Any:
    if depth == 0 or rng.random() < 0.2:
        return [rng.randrange(-9, 100) for _ in range(rng.randint(0, 4))]
    return [integer_tree(rng, depth - 1) for _ in range(rng.randint(1, 3))]


def api_response(rng: random.Random, items: int = 5) -> dict[str, Any]:
    """A page of a web API's answer, about 1 KB: the small document a service reads and writes
    thousands of times a second, where the cost of a call counts as much as the cost of a byte."""
    return {
        "status": "ok",
        "request_id": "".join(rng.choices(string.hexdigits.lower(), k=32)),
        "page": {"number": 3, "size": items, "total": rng.randrange(100, 10_000), "next": None},
        "items": [
            {
                "id": rng.randrange(1, 10**9),
                "name": sentence(rng, rng.randint(1, 4))[:-1],
                "created": f"2026-{rng.randint(1, 12):02}-{rng.randint(1, 28):02}T"
                           f"{rng.randint(0, 23):02}:{rng.randint(0, 59):02}:00Z",
                "active": rng.random() < 0.8,
                "price": round(rng.uniform(0, 500), 2),
                "rating": None if rng.random() < 0.3 else round(rng.uniform(1, 5), 1),
                "tags": rng.sample(("new", "sale", "eco", "gift", "bulk", "rare"), rng.randint(0, 3)),
                "owner": {"id": rng.randrange(1, 10**6), "name": sentence(rng, 2)[:-1]},
            }
            for _ in range(items)
        ],
    }


def large_log(rng: random.Random, records: int = 210_000) -> list[dict[str, Any]]:
    """An event log of about 100 MB: records with repeated keys, integers, floats, short and
    long strings, small nested arrays and objects, the way an exported table or API dump looks."""
    users = [
        {"id": rng.randrange(1, 10**9), "name": sentence(rng, 2)[:-1],
         "email": "".join(rng.choices(string.ascii_lowercase, k=10)) + "@example.org"}
        for _ in range(2000)
    ]
    return [
        {
            "id": index,
            "time": f"2026-{rng.randint(1, 12):02}-{rng.randint(1, 28):02}T"
                    f"{rng.randint(0, 23):02}:{rng.randint(0, 59):02}:{rng.randint(0, 59):02}Z",
            "kind": rng.choice(("view", "click", "purchase", "error", "login")),
            "user": rng.choice(users),
            "ok": rng.random() < 0.9,
            "parent": None if rng.random() < 0.5 else rng.randrange(index + 1),
            "score": round(rng.gauss(0, 100), rng.randint(0, 6)),
            "position": [rng.uniform(-180, 180), rng.uniform(-90, 90)],
            "tags": rng.sample(WORDS, rng.randint(0, 5)),
            "counts": [rng.randrange(1000) for _ in range(rng.randint(0, 8))],
            "message": sentence(rng, rng.randint(2, 30)),
        }
        for index in range(records)
    ]
