"""Check characters, and codes read back (--verify)."""

import string
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from shared_helpers import run_codes
from vantorra_strings import alphabets, check_character


def values(text, alphabet):
    return [alphabet.index(character) for character in text]


@pytest.mark.parametrize(
    "alphabet, payload, check",
    [
        # Luhn's own examples (mod 10), and the mod N example over "abcdef".
        (string.digits, "7992739871", "3"),
        (string.digits, "411111111111111", "1"),
        (string.digits, "37828224631000", "5"),
        ("abcdef", "abcdef", "e"),
    ],
)
def test_published_check_characters(alphabet, payload, check):
    size = len(alphabet)
    assert alphabet[check_character.value_for(values(payload, alphabet), size)] == check
    assert check_character.is_right(values(payload + check, alphabet), size)


EVEN_ALPHABETS = [alphabets.NAMED[name] for name in ("digits", "hex", "base36", "crockford", "urlsafe")]


@given(st.sampled_from(EVEN_ALPHABETS), st.data())
def test_every_single_mistyped_character_is_caught(alphabet, data):
    size = len(alphabet)
    payload = data.draw(st.lists(st.integers(0, size - 1), min_size=1, max_size=20))
    code = [*payload, check_character.value_for(payload, size)]
    where = data.draw(st.integers(0, len(code) - 1))
    wrong = data.draw(st.integers(0, size - 1).filter(lambda value: value != code[where]))
    code[where] = wrong
    assert not check_character.is_right(code, size)


command = run_codes


SHAPE = ["--no-date", "--alphabet", "crockford", "--check", "--group", "4", "--prefix", "INV-", "-l", "9"]


def test_drawn_codes_verify_and_typos_do_not():
    drawn = command("-n", "50", *SHAPE).stdout.split()
    assert len(drawn) == 50
    result = command("verify", *SHAPE, *drawn)
    assert result.returncode == 0 and result.stdout.splitlines() == [f"{code}: ok" for code in drawn]
    code = drawn[0]
    last = code[-1]
    typo = code[:-1] + ("0" if last != "0" else "1")
    result = command("--verify", *SHAPE, typo)
    assert result.returncode == 1 and result.stdout == f"{typo}: wrong check character\n"


@pytest.mark.parametrize(
    "typed, verdict",
    [
        # 1 and eight zeros: the 1 is doubled (ninth from the right), so the
        # check value is -2 mod 32 = 30, Y.
        ("INV-1000-0000-0Y", "ok"),
        # Crockford's reading: any case, I and L for 1, O for 0.
        ("INV-l0oo-OOoO-oy", "ok"),
        ("INV-i000-0000-0Y", "ok"),
        ("INV-1000-0000-0U", "not well-formed"),  # U is not in the alphabet
        # Group separators anywhere or nowhere, spaces around: the same code.
        ("INV-10000000-0Y", "ok"),
        ("INV-100000000Y", "ok"),
        ("  INV-1000-0000-0Y\t", "ok"),
        ("INV-1000-0000-0", "not well-formed"),  # a character short
        ("inv-1000-0000-0Y", "not well-formed"),  # the prefix is fixed text
        ("INV-1000-0000-0X", "wrong check character"),
    ],
)
def test_verify_reads_codes_as_people_type_them(typed, verdict):
    result = command("verify", *SHAPE, typed)
    assert result.stdout == f"{typed.strip()}: {verdict}\n"
    assert result.returncode == (0 if verdict == "ok" else 1)


@pytest.mark.parametrize(
    "arguments, typed, verdict",
    [
        (["--date", "2025-03-09", "-l", "4"], "20250309-AB12", "ok"),
        (["--date", "2025-03-09", "-l", "4"], "20250310-AB12", "not of 2025-03-09"),
        (["-l", "4"], "20250231-AB12", "not well-formed"),  # no such day
        (["-l", "4", "--suffix", "/Z"], "20250309-AB12/Z", "ok"),
        (["-l", "4", "--alphabet", "urlsafe"], "20250309-a-_Z", "ok"),
        # Alphabets of one case take the other; urlsafe has both.
        (["-l", "4"], "20250309-ab12", "ok"),
        (["-l", "4", "--alphabet", "hex"], "20250309-AB12", "ok"),
        (["-l", "4", "--alphabet", "urlsafe"], "20250309-AAAA", "ok"),
        (["-l", "4", "--alphabet", "digits"], "20250309-12a4", "not well-formed"),
        # The group separator "-" is in urlsafe: groups are read as drawn.
        (["-l", "4", "--alphabet", "urlsafe", "--group", "2"], "20250309-ab-_Z", "ok"),
        (["-l", "4", "--alphabet", "urlsafe", "--group", "2"], "20250309-ab_Z", "not well-formed"),
        (["--no-date", "-l", "4", "--alphabet", "urlsafe", "--"], "-l4-", "ok"),
        (["-l", "4"], "20250309-AB1" + b"\xff".decode("utf-8", "surrogateescape"), "not well-formed"),
    ],
)
def test_verify_with_a_date(arguments, typed, verdict):
    result = command("--verify", *arguments, typed)
    shown = typed.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    assert (result.stdout, result.stderr) == (f"{shown}: {verdict}\n", "")


@pytest.mark.parametrize("charset", ["ㄱㄴㄷㄹ", "가나다라", "👍🏽A", "e\u0301x", "❤\ufe0fA"])
def test_codes_of_any_charset_read_back(charset):
    # Hangul as syllables or compatibility jamo (conjoining jamo are refused).
    shape = ["--no-date", "--charset", charset, "-l", "6", "--check", "--group", "3"]
    drawn = command("-n", "40", *shape).stdout.split()
    assert len(drawn) == 40
    result = command("verify", *shape, *drawn)
    assert result.returncode == 0 and result.stdout.splitlines() == [f"{code}: ok" for code in drawn]


def test_verify_reads_codes_from_standard_input_and_files(tmp_path):
    drawn = command("-n", "6", *SHAPE).stdout.split()
    # Typed without group separators, and in lower case (the prefix is fixed text).
    ungrouped, lower = "INV-" + drawn[1][4:].replace("-", ""), "INV-" + drawn[4][4:].lower()
    listed = tmp_path / "codes.txt"
    # A byte-order mark and a blank line.
    listed.write_bytes(("\ufeff" + "\n".join(drawn[2:4]) + "\n\n" + lower + "\n").encode())
    arguments = ["verify", *SHAPE, drawn[0], "-", "--codes-from", str(listed), "--codes-from", "-"]
    result = subprocess.run(
        [sys.executable, "-m", "vantorra_strings.codes", *arguments],
        input=f"  {ungrouped} \r\n",
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    typed = [drawn[0], ungrouped, *drawn[2:4], lower]
    assert result.stdout.splitlines() == [f"{code}: ok" for code in typed]
    missing = command("verify", *SHAPE, "--codes-from", str(tmp_path / "none.txt"))
    assert missing.returncode == 2 and missing.stderr.endswith(
        f"cannot read the code file {str(tmp_path / 'none.txt')!r}: No such file or directory\n"
    )


def test_normalise_gives_the_code_as_issued():
    from vantorra_strings.shape import Shape

    shape = Shape(
        alphabet=tuple(alphabets.NAMED["crockford"]),
        length=9,
        prefix="INV-",
        group=4,
        check=True,
        typed_forms=alphabets.typed_forms("crockford", tuple(alphabets.NAMED["crockford"])),
    )
    code = shape.finish("1000000O0".replace("O", "0"))
    assert code == "INV-1000-0000-0Y"
    for typed in (" INV-l0oo0000oy ", "INV-1-000-0000-0y", code):
        assert shape.normalise(typed) == code
    assert shape.normalise("INV-1000-0000-0X") == "INV-1000-0000-0X"  # the check is read's to judge
    assert shape.normalise("inv-1000-0000-0Y") is None


@pytest.mark.parametrize(
    "text, parts",
    [
        ("ab", ["a", "b"]),
        ("e\u0301x", ["e\u0301", "x"]),
        ("👍🏽👍", ["👍🏽", "👍"]),
        ("👨\u200d👩\u200d👧A", ["👨\u200d👩\u200d👧", "A"]),
        ("🇫🇷🇩🇪", ["🇫🇷", "🇩🇪"]),
        # Emoji presentation of a symbol, and a keycap: visible, and one element each.
        ("❤\ufe0f1\ufe0f\u20e3", ["❤\ufe0f", "1\ufe0f\u20e3"]),
    ],
)
def test_elements_are_what_readers_see_as_characters(text, parts):
    assert alphabets.elements(text) == parts


@pytest.mark.parametrize("text", ["🇫", "A\u200d", "\u0301", "a\tb", "\u2028", "\u00ad"])
def test_elements_that_cannot_stand_alone_are_refused(text):
    with pytest.raises(alphabets.AlphabetError):
        alphabets.elements(text)


ALPHABETS = [
    tuple(alphabets.NAMED["base36"]),
    tuple(alphabets.NAMED["digits"]),
    tuple("αβγδεζηθ"),  # two bytes each in UTF-8
    tuple(chr(0x4E00 + i) for i in range(300)),  # three bytes, and too many for a byte value
    ("👍🏽", "A"),  # elements of several characters: code by code
]


@settings(max_examples=200, deadline=None)
@given(
    st.sampled_from(ALPHABETS),
    st.integers(1, 40),
    st.booleans(),
    st.integers(0, 7),
    st.sampled_from(["", "INV-", "Ω"]),
    st.sampled_from(["", "/x"]),
    st.data(),
)
def test_codes_finished_in_bulk_are_those_finished_one_by_one(
    alphabet, length, check, group, prefix, suffix, data
):
    from vantorra_strings.shape import Shape

    shape = Shape(alphabet, length, "20250309", prefix=prefix, suffix=suffix, group=group, check=check)
    randoms = data.draw(st.lists(st.lists(st.sampled_from(alphabet), min_size=length, max_size=length)))
    randoms = ["".join(random) for random in randoms]
    finished = shape.finish_all(randoms)
    assert finished == [shape.finish(random) for random in randoms]
    for code, random in zip(finished, randoms, strict=True):
        assert shape.read(code) == (shape.date, random, True)


@settings(max_examples=100, deadline=None)
@given(st.sampled_from([*ALPHABETS[:4], tuple(chr(0x100 + i) for i in range(256))]), st.data())
def test_check_characters_in_bulk_are_luhn_mod_n(alphabet, data):
    length = data.draw(st.sampled_from([1, 2, 7, 8, 16, 300]))
    randoms = data.draw(st.lists(st.lists(st.sampled_from(alphabet), min_size=length, max_size=length)))
    size = len(alphabet)
    expected = [alphabet[check_character.value_for([alphabet.index(c) for c in r], size)] for r in randoms]
    checker = check_character.Checker(alphabet, length)
    assert checker.characters(["".join(r) for r in randoms]) == expected
    assert checker.column(["".join(r) for r in randoms]) == "".join(expected).encode()
