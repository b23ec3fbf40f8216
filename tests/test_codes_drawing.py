"""Bulk draws: the mapping of bytes to characters, and its uniformity."""

import math
import string
from collections import Counter

import pytest

from vantorra_strings.drawing import Drawer

BASE36 = tuple(string.ascii_uppercase + string.digits)
GREEK = tuple("αβγδεζηθικλμνξοπρστυφχψω")  # 24, beyond Latin-1
CJK = tuple(chr(0x4E00 + i) for i in range(300))  # two bytes a draw


def replaying(data):
    """A byte source that hands out `data` over and over, recording requests."""
    requests = []
    position = 0

    def source(count):
        nonlocal position
        requests.append(count)
        out = bytes(data[(position + i) % len(data)] for i in range(count))
        position += count
        return out

    source.requests = requests
    return source


@pytest.mark.parametrize(
    "alphabet, data, expected",
    [
        # 36 characters: bytes 252..255 are dropped (252 = 7 * 36), the rest taken modulo 36.
        (BASE36, [0, 35, 36, 251, 252, 255, 71, 1], ["A9A", "99B"]),
        # 24 characters: bytes from 240 on are dropped.
        (GREEK, [23, 240, 24, 255, 239, 0], ["ωαω", "α"]),
        # 300 characters, big-endian words: from 65400 = 218 * 300 on dropped.
        (CJK, [0, 1, 0xFF, 0x78, 0xFF, 0x77, 0x01, 0x2C], [chr(0x4E01) + chr(0x4E00 + 299) + chr(0x4E00)]),
    ],
)
def test_bytes_map_to_characters_by_rejection(alphabet, data, expected):
    length = len(expected[0])
    drawer = Drawer(alphabet, length, replaying(data))
    count = len(expected) if len(expected[-1]) == length else len(expected) - 1
    drawn = drawer.random_parts(count)
    assert drawn == expected[:count]
    # The draws left over from one read are the first of the next call.
    if len(expected[-1]) < length:
        assert drawer.random_parts(1)[0].startswith(expected[-1])


def chi_square_limit(dof, p):
    """x with P(chi2_dof >= x) <= p, from the Chernoff bound
    P(X >= x) <= (x/k exp(1 - x/k))^(k/2), valid for x > k."""
    low, high = dof, 100.0 * dof + 1000
    for _ in range(200):
        middle = (low + high) / 2
        log_bound = dof / 2 * (math.log(middle / dof) + 1 - middle / dof)
        low, high = (middle, high) if log_bound > math.log(p) else (low, middle)
    return high


def chi_square(counts, cells, total):
    expected = total / cells
    return sum((counts.get(cell, 0) - expected) ** 2 / expected for cell in range(cells))


@pytest.mark.parametrize(
    "alphabet, draws",
    [(BASE36, 3_600_000), (tuple("ABCDEFG"), 700_000), (GREEK, 960_000), (CJK, 600_000)],
)
def test_draws_are_uniform(alphabet, draws):
    # A fixed large sample; a uniform source exceeds the bound with
    # probability below 1e-9. Taking bytes modulo 36 without rejection gives
    # about 7,000 on the first sample, against a bound of about 119.
    index = {character: position for position, character in enumerate(alphabet)}
    drawn = Drawer(alphabet, 100).random_parts(draws // 100)
    counts = Counter(index[character] for part in drawn for character in part)
    assert sum(counts.values()) == draws
    assert chi_square(counts, len(alphabet), draws) < chi_square_limit(len(alphabet) - 1, 1e-9)


def test_neighbouring_draws_are_independent():
    alphabet = tuple("ABCDEFG")
    index = {character: position for position, character in enumerate(alphabet)}
    drawn = Drawer(alphabet, 2).random_parts(490_000)
    counts = Counter(index[a] * 7 + index[b] for a, b in drawn)
    assert chi_square(counts, 49, len(drawn)) < chi_square_limit(48, 1e-9)
