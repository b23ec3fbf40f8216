"""The odds report (--odds), as text, JSON or CSV.

Excluded codes leave the space: the odds and sizes are those of the codes
that can still be drawn.
"""

import csv
import io
import json
import math
from dataclasses import dataclass

from vantorra_strings import odds


@dataclass(frozen=True)
class Request:
    count: int
    size: int  # characters in the alphabet
    length: int
    excluded: int
    dated: bool
    unique: bool
    max_risk: float

    @property
    def space(self) -> int:
        """All the random parts of this length."""
        return int(self.size**self.length)

    @property
    def drawable(self) -> int:
        """The random parts left once the excluded ones are taken out."""
        return self.space - self.excluded


def figures(request: Request) -> dict[str, object]:
    count, drawable = request.count, request.drawable
    result: dict[str, object] = {
        "count": count,
        "alphabet_size": request.size,
        "length": request.length,
        "space": request.space,
        "excluded": request.excluded,
        "entropy_bits": math.log2(drawable) if drawable > 0 else 0.0,
        "repeat_probability": odds.repeat_probability(count, drawable) if drawable > 0 else 1.0,
        "batch_for_1_percent": odds.batch_size_for(0.01, drawable) if drawable > 0 else 1,
        "batch_for_50_percent": odds.batch_size_for(0.5, drawable) if drawable > 0 else 1,
        "max_risk": request.max_risk,
        "shortest_length": odds.shortest_length(count, request.size, request.max_risk, request.excluded),
    }
    if request.unique:
        result["expected_draws"] = (
            odds.expected_draws_for_distinct(count, drawable) if drawable > 0 else math.inf
        )
    return result


def text(request: Request) -> str:
    numbers = figures(request)
    count, drawable = request.count, request.drawable
    excluded = f", {request.excluded:,} of them excluded" if request.excluded else ""
    shared = " (codes of one day share the date prefix)" if request.dated else ""
    probability = float(numbers["repeat_probability"])  # type: ignore[arg-type]
    lines = [
        f"code space: {request.size}^{request.length} = {odds.number_text(request.space)} "
        f"random parts{excluded}{shared}",
        f"entropy: {numbers['entropy_bits']:.2f} bits a code",
        f"P(at least one repeat among {odds.number_text(count)} codes) = "
        f"{odds.probability_text(count, drawable) if drawable > 0 else '1'} ({probability:.2%})",
    ]
    for target in ("1", "50"):
        size = numbers[f"batch_for_{target}_percent"]
        assert isinstance(size, int)
        lines.append(f"a repeat becomes {target}% likely at {odds.count_text(size)} codes")
    lines.append(
        f"shortest length with P(repeat) <= {request.max_risk:g} for {odds.number_text(count)} codes: "
        f"{numbers['shortest_length']} characters"
    )
    if request.unique:
        draws = numbers["expected_draws"]
        assert isinstance(draws, float)
        if count > drawable:
            lines.append(
                f"--unique: impossible, only {odds.number_text(max(drawable, 0))} codes can be drawn"
            )
        else:
            shown = odds.draws_text(draws)
            lines.append(f"--unique: {shown} draws for {odds.number_text(count)} distinct codes")
    return "\n".join(lines) + "\n"


def as_json(request: Request) -> str:
    numbers = {
        name: None if isinstance(value, float) and math.isinf(value) else value
        for name, value in figures(request).items()
    }
    return json.dumps(numbers, indent=1) + "\n"


def as_csv(request: Request) -> str:
    stream = io.StringIO()
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(["quantity", "value"])
    writer.writerows(figures(request).items())
    return stream.getvalue()


def render(request: Request, form: str) -> str:
    return {"text": text, "json": as_json, "csv": as_csv}[form](request)
