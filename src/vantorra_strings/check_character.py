"""The check character: Luhn mod N over the alphabet's positions.

Each character stands for its position in the alphabet (N characters, values
0 to N-1). From the rightmost character of the random part leftwards, every
second value is doubled, starting with the rightmost; a doubled value d
counts as d // N + d % N. The check character is the one whose value brings
the sum to a multiple of N. With the digits alphabet this is the Luhn
algorithm of card numbers.

It catches every single mistyped character and every swap of two adjacent
different characters except the pair of values 0 and N-1. The doubling is a
permutation of 0..N-1 only for even N, so a check character needs an
alphabet of even size (every named alphabet is).
"""

import sys
from array import array
from collections.abc import Sequence

BYTE_VALUES = 256
ASCII_LIMIT = 128
FIELD_WIDTHS = (1, 2, 4)  # bytes a code's sum may take in the bulk path
FIELD_TYPES = {2: "H", 4: "I"}  # array's codes for them


def _weighted_sum(values: Sequence[int], size: int, double_last: bool) -> int:
    total = 0
    double = double_last
    for value in reversed(values):
        if double:
            doubled = 2 * value
            total += doubled // size + doubled % size
        else:
            total += value
        double = not double
    return total


def value_for(values: Sequence[int], size: int) -> int:
    """The value of the check character for the random part `values`."""
    return -_weighted_sum(values, size, double_last=True) % size


def is_right(values: Sequence[int], size: int) -> bool:
    """Whether `values` ends with its right check character."""
    return _weighted_sum(values, size, double_last=False) % size == 0


def alphabet_allows(size: int) -> bool:
    """Whether an alphabet of `size` characters can carry a check character."""
    return size % 2 == 0


class Checker:
    """The check characters of many random parts at once: random parts of
    `length` characters over an alphabet of single characters.

    The random parts are joined and turned into one byte a character: its
    value, or for the positions that are doubled its doubled value (two
    bytes.translate passes and a strided copy). Each position's column of
    bytes, read as one big integer with a field of FIELD bytes a code, is
    added to the others: no field overflows, so the sum's bytes are each
    code's sum. Every step is a C-level pass over the chunk; nothing is done
    a character at a time in Python. Alphabets of more than 256 characters
    take the slow path."""

    def __init__(self, alphabet: tuple[str, ...], length: int) -> None:
        size = len(alphabet)
        self.alphabet, self.length = alphabet, length
        self.bulk = size <= BYTE_VALUES
        self.ascii = all(ord(character) < ASCII_LIMIT for character in alphabet)
        self.index = {character: value for value, character in enumerate(alphabet)}
        values = bytearray(BYTE_VALUES)
        for character, value in self.index.items():
            if ord(character) < BYTE_VALUES:
                values[ord(character)] = value
        self.values = bytes(values)  # an ASCII character's byte to its value
        self.value_characters = {ord(character): chr(value) for character, value in self.index.items()}
        doubled = [2 * value // size + 2 * value % size for value in range(size)] if self.bulk else []
        self.doubling = bytes(doubled + [0] * (BYTE_VALUES - len(doubled)))  # value to doubled value
        # From the right, the first position is doubled, the next plain, ...
        self.doubled_positions = range(length - 1, -1, -2)
        most = length * (size - 1)
        self.field = next(width for width in FIELD_WIDTHS if most < BYTE_VALUES**width)
        self.by_total = [alphabet[-total % size] for total in range(most + 1)]
        check_bytes = bytearray(BYTE_VALUES)
        if self.ascii and self.field == 1:
            for total, character in enumerate(self.by_total):
                check_bytes[total] = ord(character)
        self.check_bytes = bytes(check_bytes)  # a sum to its check character, in ASCII

    def _sums(self, randoms: list[str]) -> bytes:
        """Each random part's weighted sum, in a big-endian field of
        self.field bytes."""
        count, length, field = len(randoms), self.length, self.field
        text = "".join(randoms)
        if self.ascii:
            values = text.encode("ascii").translate(self.values)
        else:
            values = text.translate(self.value_characters).encode("latin-1")
        weighted = bytearray(values)
        doubled = values.translate(self.doubling)
        for position in self.doubled_positions:
            weighted[position::length] = doubled[position::length]
        total = 0
        widened = bytearray(count * field)
        for position in range(length):
            column = weighted[position::length]
            if field == 1:
                total += int.from_bytes(column, "big")
            else:
                widened[field - 1 :: field] = column
                total += int.from_bytes(widened, "big")
        return total.to_bytes(count * field, "big")

    def _totals(self, sums: bytes) -> list[int]:
        if self.field == 1:
            return list(sums)
        totals = array(FIELD_TYPES[self.field])
        totals.frombytes(sums)
        if sys.byteorder == "little":
            totals.byteswap()
        return totals.tolist()

    def column(self, randoms: list[str]) -> bytes:
        """The check characters of `randoms`, in UTF-8, one after the other."""
        if self.bulk and self.ascii and self.field == 1:
            return self._sums(randoms).translate(self.check_bytes)
        return "".join(self.characters(randoms)).encode()

    def characters(self, randoms: list[str]) -> list[str]:
        """The check character of each of `randoms`."""
        if not self.bulk:
            size, index = len(self.alphabet), self.index
            return [self.alphabet[value_for([index[c] for c in random], size)] for random in randoms]
        return list(map(self.by_total.__getitem__, self._totals(self._sums(randoms))))
