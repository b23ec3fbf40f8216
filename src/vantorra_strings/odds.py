"""The odds of a repeat in a batch of random codes (the birthday problem).

A batch of ``count`` codes drawn uniformly and independently from ``space``
possible codes holds no repeat with probability

    q = prod_{i=0}^{count-1} (1 - i / space)

The sum of log1p(-i / space) gives log q to float precision for batches of
moderate size. Larger batches use a stable closed form: while the batch is
at most a quarter of the space, the series
log q = -sum_k S_k(count - 1) / (k space^k), with the power sums S_k taken
exactly in integers; beyond that, a difference of log-gamma values, whose
rounding is then small against log q. The probability of a repeat is
-expm1(log q), accurate for tiny and for near-certain odds alike.
"""

import functools
import math
from fractions import Fraction

DIRECT_SUM_LIMIT = 100_000
SERIES_LIMIT = 0.25  # largest count / space for the series


@functools.cache
def _bernoulli(index: int) -> Fraction:
    """Bernoulli number B_index, with B_1 = +1/2 (the convention that makes
    Faulhaber's formula sum 1..n)."""
    if index == 0:
        return Fraction(1)
    total = sum(math.comb(index + 1, j) * _bernoulli(j) for j in range(index))
    value = -total / (index + 1)
    return -value if index == 1 else value


def _power_sum(n: int, k: int) -> Fraction:
    """1^k + 2^k + ... + n^k, exactly (Faulhaber's formula)."""
    return sum(math.comb(k + 1, j) * _bernoulli(j) * n ** (k + 1 - j) for j in range(k + 1)) / (k + 1)


def _log_no_repeat_series(count: int, space: int) -> float:
    total = 0.0
    for k in range(1, 200):
        term = float(_power_sum(count - 1, k) / (k * Fraction(space) ** k))
        total -= term
        if term <= abs(total) * 1e-18:
            break
    return total


def log_no_repeat(count: int, space: int) -> float:
    """log of the probability that `count` draws from `space` are all distinct."""
    if count <= 1:
        return 0.0
    if count > space:
        return -math.inf
    if count <= DIRECT_SUM_LIMIT:
        return math.fsum(math.log1p(-i / space) for i in range(1, count))
    if count <= space * SERIES_LIMIT:
        return _log_no_repeat_series(count, space)
    return math.lgamma(space + 1) - math.lgamma(space - count + 1) - count * math.log(space)


def repeat_probability(count: int, space: int) -> float:
    """Probability that a batch of `count` codes from `space` holds a repeat."""
    return -math.expm1(log_no_repeat(count, space))


def batch_size_for(probability: float, space: int) -> int:
    """The smallest batch whose probability of a repeat reaches `probability`."""
    low, high = 1, space + 1  # repeat_probability(space + 1) == 1
    while low < high:
        middle = (low + high) // 2
        if repeat_probability(middle, space) >= probability:
            high = middle
        else:
            low = middle + 1
    return low


def expected_draws_for_distinct(count: int, space: int) -> float:
    """Expected number of draws until `count` distinct codes have come up
    (the coupon collector, stopped early): sum of space / (space - i)."""
    if count > space:
        return math.inf
    if count <= DIRECT_SUM_LIMIT:
        return math.fsum(space / (space - i) for i in range(count))

    # space * (H(space) - H(space - count)), with H(n) ~ ln n + gamma + 1/2n.
    def harmonic(n: int) -> float:
        return math.log(n) + 0.5772156649015329 + 1 / (2 * n) - 1 / (12 * n * n) if n > 0 else 0.0

    return space * (harmonic(space) - harmonic(space - count))
