"""The odds module against exact fractions (small spaces) and closed forms
(large ones)."""

import math
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantorra_strings import odds


def exact_no_repeat(count, space):
    no_repeat = Fraction(1)
    for i in range(count):
        no_repeat *= Fraction(space - i, space)
    return no_repeat


spaces = st.integers(1, 5000)


@settings(max_examples=300, deadline=None)
@given(spaces, st.integers(0, 120))
def test_repeat_probability_is_the_exact_product_rounded(space, count):
    exact = 1 - exact_no_repeat(count, space) if count <= space else Fraction(1)
    assert math.isclose(odds.repeat_probability(count, space), float(exact), rel_tol=4e-15, abs_tol=0)


@settings(max_examples=300, deadline=None)
@given(spaces, st.integers(0, 120))
def test_expected_draws_are_the_exact_sum_rounded(space, count):
    if count > space:
        assert odds.expected_draws_for_distinct(count, space) == math.inf
        return
    exact = sum((Fraction(space, space - i) for i in range(count)), Fraction(0))
    assert math.isclose(odds.expected_draws_for_distinct(count, space), float(exact), rel_tol=4e-15)


@settings(max_examples=25, deadline=None)
@given(st.integers(100_001, 300_000), st.integers(0, 10**6))
def test_expected_draws_beyond_the_direct_sum_against_the_harmonic_sum(count, extra):
    # space (H(space) - H(space - count)) summed term by term, for batches
    # from all of the space down to a quarter of it.
    space = count + extra % (3 * count)
    expected = space * math.fsum(1 / j for j in range(space - count + 1, space + 1))
    assert math.isclose(odds.expected_draws_for_distinct(count, space), expected, rel_tol=1e-13)


@pytest.mark.parametrize(
    "count, base, length",
    [
        (10**6, 36, 16),
        (10**6, 36, 13),
        (150_000, 64, 11),
        (10**6, 16, 17),
        (100_001, 36, 199),
        (10**9, 10, 300),
    ],
)
def test_expected_draws_for_long_codes_against_the_closed_form(count, base, length):
    space = base**length
    # n + n(n-1)/2s + (n-1)n(2n-1)/6s^2: the further terms are below 1e-17 here.
    n = count
    closed = n + Fraction(n * (n - 1), 2 * space) + Fraction((n - 1) * n * (2 * n - 1), 6 * space**2)
    assert odds.expected_draws_for_distinct(count, space) == pytest.approx(float(closed), rel=1e-15)
    assert odds.excess_draws(count, space) == pytest.approx(float(closed - n), rel=1e-13)


@pytest.mark.parametrize(
    "count, base, length", [(10, 36, 197), (10, 36, 199), (10**5, 36, 300), (2, 10, 1000), (10**7, 36, 40)]
)
def test_tiny_odds_for_long_codes_against_the_closed_form(count, base, length):
    space = base**length
    # -log q = n(n-1)/2s + n(n-1)(2n-1)/12s^2 + ...; P = 1 - q.
    n = count
    first = Fraction(n * (n - 1), 2 * space)
    log_q = -(first + Fraction((n - 1) * n * (2 * n - 1), 12 * space**2))
    if first > Fraction(1, 10**290):
        assert odds.repeat_probability(count, space) == pytest.approx(-math.expm1(float(log_q)), rel=1e-14)
    shown = odds.probability_text(count, space)
    mantissa, exponent = shown.split("e")
    assert float(first) == 0 or math.isclose(
        float(mantissa) * 10 ** int(exponent), float(first), rel_tol=1e-5
    )
    assert Fraction(mantissa) * Fraction(10) ** int(exponent) == pytest.approx(first, rel=6e-6)


@pytest.mark.parametrize("base, length", [(365, 1), (36, 4), (36, 8), (36, 20), (36, 199), (36, 400)])
@pytest.mark.parametrize("target", [0.01, 0.5])
def test_batch_sizes_are_the_first_to_reach_the_odds(base, length, target):
    space = base**length
    size = odds.batch_size_for(target, space)
    if size < 10**odds.EXACT_DIGITS:
        assert odds.repeat_probability(size, space) >= target > odds.repeat_probability(size - 1, space)
    if size > 1000:
        # The birthday approximation sqrt(2 s ln(1/(1-p))), good to about 1/size.
        approximation = math.isqrt(int(2 * space * Fraction(-math.log1p(-target))))
        assert abs(size - approximation) <= max(2, size // 10**6)


@pytest.mark.parametrize(
    "value, shown",
    [(Fraction(1, 3), "3.33333e-01"), (Fraction(2, 3), "6.66667e-01"), (9_999_995, "1e+07"), (3, "3e+00")],
)
def test_scientific_rounds_exactly(value, shown):
    assert odds.scientific(value, 6) == shown
    assert (
        odds.scientific(value * Fraction(10) ** 500, 6)
        == shown.split("e")[0] + f"e+{int(shown.split('e')[1]) + 500}"
    )


@pytest.mark.parametrize(
    "count, size, risk, length",
    [(1000, 36, 0.01, 5), (1000, 36, 1e-6, 8), (1, 2, 0.01, 1), (10**6, 32, 0.01, 10), (23, 365, 0.5, 2)],
)
def test_shortest_length_is_the_first_below_the_risk(count, size, risk, length):
    assert odds.shortest_length(count, size, risk) == length

    def probability(space):
        if count <= 1000:
            return float(1 - exact_no_repeat(count, space)) if count <= space else 1.0
        return -math.expm1(-count * (count - 1) / (2 * space))  # far from the risk in these rows

    assert probability(size**length) <= risk
    if length > 1:
        assert probability(size ** (length - 1)) > risk
