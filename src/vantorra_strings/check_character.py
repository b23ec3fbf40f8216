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

from collections.abc import Sequence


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
