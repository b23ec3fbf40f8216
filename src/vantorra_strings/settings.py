"""A run's settings: the options, and the code shape and day they give.

The checks here need several options at once (the alphabet with the check
character, the fixed texts' characters); each refusal is a UsageError.
"""

import datetime
from dataclasses import dataclass

from vantorra_strings import alphabets, check_character
from vantorra_strings.options import Options, UsageError
from vantorra_strings.shape import Shape


@dataclass(frozen=True)
class Settings:
    options: Options
    shape: Shape
    day: datetime.date | None  # the date prefix's day, or None without one

    @classmethod
    def from_options(cls, options: Options) -> "Settings":
        try:
            if options.charset is not None:
                alphabet, name = alphabets.charset(options.charset), None
            else:
                name = options.alphabet or alphabets.DEFAULT
                alphabet = alphabets.named(name)
            given = {
                "separator": options.separator,
                "prefix": options.prefix,
                "suffix": options.suffix,
                "group separator": options.group_separator,
            }
            texts = {what: alphabets.fixed_text(text, what) for what, text in given.items()}
        except alphabets.AlphabetError as error:
            raise UsageError(str(error)) from None
        if options.check and not check_character.alphabet_allows(len(alphabet)):
            raise UsageError(
                f"--check needs an alphabet of even size, not {len(alphabet)} "
                "(Luhn mod N misses some mistyped characters for odd N)"
            )
        day = None if options.no_date else options.date or datetime.date.today()
        shape = Shape(
            alphabet=alphabet,
            length=options.length,
            date=None if day is None else day.strftime("%Y%m%d"),
            separator=texts["separator"],
            prefix=texts["prefix"],
            suffix=texts["suffix"],
            group=options.group,
            group_separator=texts["group separator"],
            check=options.check,
            typed_forms=alphabets.typed_forms(name, alphabet),
        )
        return cls(options, shape, day)
