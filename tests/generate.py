"""Seeded generators of random JSON values and documents shared by the differential tests."""

import random
import struct

ALPHABET = (
    [chr(c) for c in range(32)]
    + list('"\\/ abcdefghijklmnopqrstuvwxyzABCXYZ0123456789-_.,:{}[]')
    + ["\x7f", "é", "ß", "ü", "€", "日", "本", "語", "한", "🔥", "😀", "𝄞", "\u2028", "\ufeff"]
)
INTEGER_EDGES = [
    0, 1, -1, 2**31 - 1, -(2**31), 2**32, 2**53 - 1, -(2**53 - 1), 2**53, 2**63 - 1, -(2**63),
    2**63, 2**64 - 1, -(2**63) + 1, 2**64 - 2,
]


def random_text(rng):
    length = rng.choice([0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, rng.randrange(0, 80)])
    if rng.random() < 0.3:
        return "".join(rng.choice("abcdefgh_xyz0123") for _ in range(length))
    return "".join(rng.choice(ALPHABET) for _ in range(length))


def random_float(rng):
    kind = rng.random()
    if kind < 0.4:
        while True:
            value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            if value == value and abs(value) != float("inf"):
                return value
    if kind < 0.7:
        return rng.uniform(-180, 180)
    digits = rng.randrange(1, 18)
    exponent = rng.randrange(-330, 308 - digits)  # keeps the value finite
    return float(f"{rng.randrange(10**digits)}e{exponent}") * rng.choice([1, -1])


def random_int(rng):
    if rng.random() < 0.5:
        return rng.choice(INTEGER_EDGES)
    return rng.randrange(-(2**63), 2**64)


def random_value(rng, depth=0, floats=True, key=random_text):
    choice = rng.random()
    if depth < 6 and choice < 0.25:
        return [random_value(rng, depth + 1, floats, key) for _ in range(rng.randrange(0, 6))]
    if depth < 6 and choice < 0.45:
        return {key(rng): random_value(rng, depth + 1, floats, key) for _ in range(rng.randrange(0, 6))}
    if choice < 0.6:
        return random_text(rng)
    if choice < 0.75:
        return random_int(rng)
    if choice < 0.85 and floats:
        return random_float(rng)
    return rng.choice([None, True, False])


def ascii_key(rng):
    return "".join(rng.choice("abcABC_z09") for _ in range(rng.randrange(0, 6)))


