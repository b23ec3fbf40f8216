"""Many codes of one shape finished at once, a column at a time.

When every character of the alphabet takes the same number of bytes in
UTF-8, every code of a run takes the same number of bytes, W, with its line
break. The codes of a chunk are then laid out in one bytearray of W bytes a
code: each byte column of a random character is copied in by one strided
slice assignment from the joined random parts, and each byte of the fixed
texts (prefix, date, separators, suffix) by one constant column. The bytes
are decoded once and split at the line breaks: a few C-level passes a chunk,
however the code is grouped, and nothing done a code at a time in Python.
"""

from dataclasses import dataclass

from vantorra_strings.check_character import Checker

LINE_BREAK = b"\n"  # never in a code: the fixed texts and alphabets refuse it


@dataclass(frozen=True)
class Piece:
    """A run of bytes in every code: fixed text, or a character (its bytes)
    of the random part (index < length) or the check character (index ==
    length)."""

    text: bytes = b""
    index: int = -1


class Layout:
    """Where each byte of a finished code comes from."""

    def __init__(
        self,
        head: str,
        suffix: str,
        length: int,
        width: int,
        checker: Checker | None,
        group: int,
        group_separator: str,
    ) -> None:
        self.length, self.width, self.checker = length, width, checker
        pieces = [Piece(head.encode())]
        total = length + (checker is not None)
        for index in range(total):
            if group and index and index % group == 0:
                pieces.append(Piece(group_separator.encode()))
            pieces.append(Piece(index=index))
        pieces.append(Piece(suffix.encode() + LINE_BREAK))
        self.pieces = [piece for piece in pieces if piece.text or piece.index >= 0]
        self.line = sum(len(piece.text) or width for piece in self.pieces)

    def codes(self, randoms: list[str]) -> list[str]:
        """The finished codes of `randoms`."""
        count, width, line = len(randoms), self.width, self.line
        random_bytes = "".join(randoms).encode()
        stride = self.length * width
        check_bytes = b""
        if self.checker is not None:
            check_bytes = self.checker.column(randoms)
        block = bytearray(count * line)
        at = 0
        for piece in self.pieces:
            if piece.index < 0:
                for byte in piece.text:
                    block[at::line] = bytes((byte,)) * count
                    at += 1
                continue
            source, step, start = random_bytes, stride, piece.index * width
            if piece.index == self.length:
                source, step, start = check_bytes, width, 0
            for offset in range(width):
                block[at::line] = source[start + offset :: step]
                at += 1
        codes = block.decode().split("\n")
        codes.pop()  # after the last line break
        return codes
