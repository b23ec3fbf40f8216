"""The odds of a repeat: the odds module against exact fractions (small
spaces) and closed forms (large ones), and the command's --odds report."""

import json
import math
import re
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from shared_helpers import run_codes
from vantorra_strings import odds


def exact_no_repeat(count, space):
    no_repeat = Fraction(1)
    for i in range(count):
        no_repeat *= Fraction(space - i, space)
    return no_repeat


command = run_codes


spaces = st.integers(1, 5000)


@pytest.mark.parametrize(
    "count, space", [(2, 2), (3, 2), (23, 365), (10, 36), (1000, 36**4), (300, 36**6), (2, 10**30)]
)
def test_repeat_probability_matches_the_exact_product(count, space):
    exact = 1 - exact_no_repeat(count, space)
    assert math.isclose(odds.repeat_probability(count, space), float(exact), rel_tol=1e-12)


@pytest.mark.parametrize("n", [0, 1, 2, 7, 30, 1000])
def test_power_sums_are_the_sums(n):
    # Faulhaber's formula rests on every Bernoulli number: one wrong value
    # makes every power sum from there on wrong.
    powers = [1] * (n + 1)
    for k in range(0, 25):
        assert odds._power_sum(n, k) == sum(powers[1:]), k
        powers = [i * power for i, power in enumerate(powers)]


def series_by_direct_sums(n, space, weight, terms):
    """sum_{k<=terms} S_k(n) / (k^weight space^k), the power sums added up
    term by term."""
    powers = list(range(n + 1))
    total = Fraction(0)
    for k in range(1, terms + 1):
        total += Fraction(sum(powers), k**weight * space**k)
        powers = [i * power for i, power in enumerate(powers)]
    return total


@pytest.mark.parametrize(
    "count, space, terms",
    # Terms of ratio at most 2e-7, 1e-4 and 0.2 to one another: the sum
    # to `terms` is exact far beyond float precision.
    [(150_000, 10**12, 8), (200_000, 36**4 * 1000, 12), (100_001, 500_000, 45)],
)
def test_beyond_the_direct_sum_the_figures_are_correctly_rounded(count, space, terms):
    exact_log = series_by_direct_sums(count - 1, space, 1, terms)
    assert odds.log_no_repeat(count, space) == -float(exact_log)
    exact_draws = count + series_by_direct_sums(count - 1, space, 0, terms)
    assert odds.expected_draws_for_distinct(count, space) == pytest.approx(float(exact_draws), rel=2e-16)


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


@pytest.mark.parametrize(
    "count, space",
    [(150_000, 10**12), (150_000, 10**7), (250_000, 400_000), (120_000, 130_000)],
)
def test_closed_forms_match_the_direct_sum(count, space):
    # Beyond the direct-sum limit: the series or the log-gamma form, checked
    # against the sum of logarithms they replace.
    direct = math.fsum(math.log1p(-i / space) for i in range(1, count))
    assert math.isclose(odds.log_no_repeat(count, space), direct, rel_tol=1e-9)


# The command's report.


def test_the_command_prints_the_odds():
    result = command("--odds", "-l", "2", "--charset", "ABCDEF", "-n", "10")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "code space: 6^2 = 36 random parts (codes of one day share the date prefix)"
    assert lines[1] == f"entropy: {math.log2(36):.2f} bits a code"
    shown = float(re.search(r"= ([0-9.e-]+) \(", lines[2]).group(1))
    assert math.isclose(shown, float(1 - exact_no_repeat(10, 36)), rel_tol=1e-5)
    assert lines[3] == f"a repeat becomes 1% likely at {odds.batch_size_for(0.01, 36)} codes"
    assert lines[4] == f"a repeat becomes 50% likely at {odds.batch_size_for(0.5, 36)} codes"
    # 10 codes: 3.4% from 6^4, 0.58% from 6^5.
    assert lines[5] == "shortest length with P(repeat) <= 0.01 for 10 codes: 5 characters"


@pytest.mark.parametrize(
    "arguments, line, expected",
    [
        (["-n", "1"], 2, "P(at least one repeat among 1 codes) = 0 (0.00%)"),
        (["--no-date"], 0, "code space: 36^6 = 2,176,782,336 random parts"),
        # Beyond float precision the sizes show 6 significant digits.
        (["-l", "40"], 3, "a repeat becomes 1% likely at about 1.8952e+30 codes"),
        (["-l", "197"], 2, "P(at least one repeat among 1 codes) = 0 (0.00%)"),
        (["-l", "199", "-n", "10"], 2, "P(at least one repeat among 10 codes) = 8.89232e-309 (0.00%)"),
        (["-l", "300", "-n", "10"], 2, "P(at least one repeat among 10 codes) = 5.78712e-466 (0.00%)"),
        (["-l", "300", "-n", str(10**400)], 2, "P(at least one repeat among 1e+400 codes) = 1 (100.00%)"),
        (["-l", "1", "-n", "40", "--unique"], 6, "--unique: impossible, only 36 codes can be drawn"),
        # -s ln(1 - n/s) draws for n distinct codes out of s.
        (
            ["-l", "14", "-n", str(10**20), "--unique"],
            6,
            "--unique: about 1.00823e+20 draws for 100,000,000,000,000,000,000 distinct codes",
        ),
        (
            ["-n", "1000", "--max-risk", "1e-6"],
            5,
            "shortest length with P(repeat) <= 1e-06 for 1,000 codes: 8 characters",
        ),
    ],
)
def test_odds_report_lines(arguments, line, expected):
    result = command("--odds", *arguments)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[line] == expected


def test_odds_as_json():
    result = command(
        "--odds",
        "--format",
        "json",
        "-n",
        "23",
        "-l",
        "1",
        "--charset",
        "".join(map(chr, range(0x4E00, 0x4E00 + 365))),
    )
    figures = json.loads(result.stdout)
    assert figures["space"] == 365 and figures["batch_for_50_percent"] == 23
    assert math.isclose(figures["repeat_probability"], float(1 - exact_no_repeat(23, 365)), rel_tol=1e-12)


@pytest.mark.parametrize("length", [1600, 10_000])
def test_the_report_for_the_longest_codes(length):
    result = command("--odds", "--no-date", "-l", str(length), "-n", "1000000", "--unique")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    space = 36**length
    for line, target in ((lines[3], 0.01), (lines[4], 0.5)):
        mantissa, exponent = re.search(r"at about ([0-9.]+)e\+(\d+) codes", line).groups()
        # The birthday approximation sqrt(2 s ln(1/(1-p))), exact to far
        # more than the 6 digits shown at these sizes.
        approximation = math.isqrt(int(2 * space * Fraction(-math.log1p(-target))))
        shown = Fraction(mantissa) * 10 ** int(exponent)
        assert abs(shown - approximation) <= Fraction(6, 10**6) * approximation
    assert lines[5] == "shortest length with P(repeat) <= 0.01 for 1,000,000 codes: 9 characters"
