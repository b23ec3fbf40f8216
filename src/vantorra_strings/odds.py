"""The odds of a repeat in a batch of random codes (the birthday problem),
the draws a batch of distinct codes takes, and the sizes that keep the odds
low. Exact for every count and space: no float ever holds the space itself.

A batch of ``count`` codes drawn uniformly and independently from ``space``
possible codes holds no repeat with probability

    q = prod_{i=1}^{count-1} (1 - i / space)

- count <= DIRECT_SUM_LIMIT: log q as the sum of log1p(-i / space), each
  ratio a correctly rounded quotient of integers;
- count <= space / 4: the series log q = -sum_k S_k(count - 1) / (k space^k),
  with the power sums S_k taken exactly in integers and summed as a
  fraction, rounded once;
- beyond: log-gamma values, whose difference is then large against their
  rounding (and -inf when the space is beyond floats: q underflows).

The probability of a repeat is -expm1(log q), accurate for tiny and for
near-certain odds alike. Where it falls below the smallest normal float, the
report uses the exact fraction count(count-1)/(2 space), whose relative
error there is below 1e-150.
"""

import functools
import math
from fractions import Fraction

DIRECT_SUM_LIMIT = 100_000
SERIES_RATIO = 4  # the series is used for count <= space / SERIES_RATIO
SERIES_TERMS = 400  # at most (each term at most 1 / SERIES_RATIO of the one before)
SERIES_PRECISION = 10**18  # a term below 1 / SERIES_PRECISION of the sum ends it
FLOAT_BITS = 1000  # integers of more bits than this are beyond floats (2**1024)
TINY = 1e-290  # below: the leading term, exactly
EXACT_DIGITS = 15  # batch sizes beyond this many digits are known to float precision only
SIZE_PRECISION_BITS = 60  # and such a size is found to within 2**-60 of itself
SHOWN_DIGITS = 6  # significant digits of a figure beyond exact integers
EXACT_INTEGER_DIGITS = 30  # integers shown in full up to this many digits
EULER_GAMMA = 0.5772156649015329  # the Euler-Mascheroni constant
HARMONIC_DIRECT = 1000  # H(n) summed term by term up to this n


@functools.cache
def _bernoulli_minus(index: int) -> Fraction:
    """Bernoulli number B_index with B_1 = -1/2, from the recurrence
    sum_{j<=index} C(index + 1, j) B_j = 0, which holds in that convention."""
    if index == 0:
        return Fraction(1)
    total = sum((math.comb(index + 1, j) * _bernoulli_minus(j) for j in range(index)), Fraction(0))
    return -total / (index + 1)


def _bernoulli(index: int) -> Fraction:
    """Bernoulli number B_index with B_1 = +1/2 (the convention that makes
    Faulhaber's formula sum 1..n)."""
    value = _bernoulli_minus(index)
    return -value if index == 1 else value


@functools.cache
def _faulhaber(k: int) -> tuple[tuple[int, ...], int]:
    """Integer coefficients c_j and a divisor d with
    S_k(n) = (sum_j c_j n^(k+1-j)) / d: Faulhaber's formula over the common
    denominator of its Bernoulli numbers, so that no fraction is reduced."""
    terms = [math.comb(k + 1, j) * _bernoulli(j) for j in range(k + 1)]
    common = math.lcm(*(term.denominator for term in terms))
    return tuple(int(term * common) for term in terms), (k + 1) * common


def _power_sum(n: int, k: int) -> int:
    """1^k + 2^k + ... + n^k, exactly (Faulhaber's formula)."""
    if k == 0:
        return n
    coefficients, divisor = _faulhaber(k)
    value = 0
    for coefficient in coefficients:  # Horner's rule in n
        value = value * n + coefficient
    return value * n // divisor


def _series(n: int, space: int, weight: int) -> float:
    """sum_{k>=1} S_k(n) / (k^weight space^k), correctly rounded to float
    (up to a tail below 1 / SERIES_PRECISION of the sum), for n <= space / 4
    (each term at most a quarter of the one before).

    The sum is kept as one integer over space^k lcm(1^w, ..., k^w): no
    fraction is reduced on the way, which for long codes' spaces of tens of
    thousands of bits is what costs."""
    numerator, scale = 0, 1  # the sum so far is numerator / (space^k scale)
    for k in range(1, SERIES_TERMS):
        power = k**weight
        wider = math.lcm(scale, power)
        numerator = numerator * space * (wider // scale)
        term = _power_sum(n, k) * (wider // power)
        numerator += term
        scale = wider
        if term * SERIES_PRECISION <= numerator:
            break
    try:
        denominator: int = space**k * scale
        return numerator / denominator  # int division rounds correctly
    except OverflowError:  # q underflows: a repeat is certain to float precision
        return math.inf


def log_no_repeat(count: int, space: int) -> float:
    """log of the probability that `count` draws from `space` are all distinct."""
    if count <= 1:
        return 0.0
    if count > space:
        return -math.inf
    if count <= DIRECT_SUM_LIMIT:
        return math.fsum(math.log1p(-i / space) for i in range(1, count))
    if SERIES_RATIO * count <= space:
        return -_series(count - 1, space, 1)
    if space.bit_length() > FLOAT_BITS:
        return -math.inf
    return math.lgamma(space + 1) - math.lgamma(space - count + 1) - count * math.log(space)


def repeat_probability(count: int, space: int) -> float:
    """Probability that a batch of `count` codes from `space` holds a repeat."""
    return 0.0 - math.expm1(log_no_repeat(count, space))


def scientific(value: Fraction | int, digits: int) -> str:
    """`value` > 0 rounded to `digits` significant digits (half to even), as
    1.23457e-05, exactly: no float holds the value."""
    value = Fraction(value)
    exponent = math.floor(math.log10(value.numerator) - math.log10(value.denominator))
    while Fraction(10) ** exponent > value:
        exponent -= 1
    while Fraction(10) ** (exponent + 1) <= value:
        exponent += 1
    mantissa = round(value / Fraction(10) ** (exponent - digits + 1))
    if mantissa >= 10**digits:
        mantissa //= 10
        exponent += 1
    text = str(mantissa)
    tail = text[1:].rstrip("0")
    return f"{text[0]}{'.' + tail if tail else ''}e{exponent:+03d}"


def number_text(value: int) -> str:
    """An exact integer with thousands separators, or to SHOWN_DIGITS
    significant digits when it has more than EXACT_INTEGER_DIGITS digits."""
    return f"{value:,}" if value < 10**EXACT_INTEGER_DIGITS else scientific(value, SHOWN_DIGITS)


def probability_text(count: int, space: int, digits: int = SHOWN_DIGITS) -> str:
    """The probability of a repeat with `digits` significant digits."""
    if count <= 1:
        return "0"
    probability = repeat_probability(count, space)
    if probability >= TINY:
        return f"{probability:.{digits}g}"
    return scientific(Fraction(count * (count - 1), 2 * space), digits)


def batch_size_for(probability: float, space: int) -> int:
    """The smallest batch whose probability of a repeat reaches `probability`
    (exact below 10**EXACT_DIGITS codes, to float precision beyond)."""
    # Start near sqrt(2 space ln(1 / (1 - p))), then bisect.
    guess = math.isqrt(int(2 * space * Fraction(-math.log1p(-probability)))) + 1
    low, high = max(1, guess // 2), min(space + 1, 2 * guess + 2)
    while low > 1 and repeat_probability(low, space) >= probability:
        low //= 2
    while repeat_probability(high, space) < probability:
        high = min(space + 1, high * 2)
    while low < high:
        if low >= 10**EXACT_DIGITS and (high - low) << SIZE_PRECISION_BITS <= low:
            break  # beyond exact figures: high is the answer to float precision
        middle = (low + high) // 2
        if repeat_probability(middle, space) >= probability:
            high = middle
        else:
            low = middle + 1
    return low


def draws_text(draws: float) -> str:
    """An expected number of draws: about so many whole draws, or
    SHOWN_DIGITS significant digits beyond float precision."""
    if math.isinf(draws):
        return "more than 1e+308"
    return "about " + (
        f"{draws:,.0f}" if draws < 10**EXACT_DIGITS else scientific(Fraction(draws), SHOWN_DIGITS)
    )


def count_text(count: int) -> str:
    """A batch size: exact with thousands separators, or to SHOWN_DIGITS
    significant digits where only float precision stands behind it."""
    if count < 10**EXACT_DIGITS:
        return f"{count:,}"
    return "about " + scientific(count, SHOWN_DIGITS)


def expected_draws_for_distinct(count: int, space: int) -> float:
    """Expected number of draws until `count` distinct codes have come up
    (the coupon collector, stopped early): sum_{i<count} space / (space - i)."""
    if count <= 0:
        return 0.0
    if count > space or count.bit_length() > FLOAT_BITS:
        return math.inf
    if count <= DIRECT_SUM_LIMIT:
        return math.fsum(space / (space - i) for i in range(count))
    if SERIES_RATIO * count <= space:
        # sum_i 1 / (1 - i/space) = count + sum_k S_k(count - 1) / space^k
        return count + _series(count - 1, space, 0)
    if space.bit_length() > FLOAT_BITS:
        return math.inf
    return space * _harmonic_difference(space, space - count)


def _harmonic_difference(space: int, rest: int) -> float:
    """H(space) - H(rest) for space > DIRECT_SUM_LIMIT and rest < 3 space / 4,
    from H(n) = ln n + gamma + 1/2n - 1/12n^2 + 1/120n^4 - ...: the log of
    the ratio is at least ln(4/3), so nothing cancels."""
    if rest <= HARMONIC_DIRECT:
        high = math.log(space) + 1 / (2 * space) - 1 / (12 * space**2)
        return high + EULER_GAMMA - math.fsum(1 / j for j in range(1, rest + 1))
    count = space - rest
    return (
        math.log(space / rest)
        - count / (2 * space * rest)
        + count * (space + rest) / (12 * space**2 * rest**2)
        - (space**4 - rest**4) / (120 * space**4 * rest**4)
    )


def excess_draws(count: int, space: int) -> float:
    """Expected redraws beyond `count` for distinct codes: what the refusal
    of unreasonable batches looks at."""
    if count > space:
        return math.inf
    if SERIES_RATIO * count <= space:
        return _series(count - 1, space, 0)
    return expected_draws_for_distinct(count, space) - count


def shortest_length(count: int, size: int, risk: float, excluded: int = 0) -> int:
    """The fewest characters from `size` that keep P(repeat) <= `risk` for
    `count` codes, with `excluded` codes of the space taken."""

    def enough(length: int) -> bool:
        space = size**length - excluded
        return space >= count and repeat_probability(count, space) <= risk

    # Start from the birthday bound, space >= count^2 / (2 ln(1 / (1 - risk))),
    # then step to the first length that is enough (a step or two at most).
    wanted = 2 * math.log(count) - math.log(-2 * math.log1p(-risk)) if count > 1 else 0.0
    length = max(1, math.floor(wanted / math.log(size)))
    while length > 1 and enough(length - 1):
        length -= 1
    while not enough(length):
        length += 1
    return length
