"""Random parts drawn from the OS's random source in bulk.

Bytes come from secrets.token_bytes, many at a time. Each draw takes the
fewest whole bytes that can hold an index of the alphabet (one byte up to 256
characters), read as a big-endian number w. With S = 256**bytes and
N the alphabet's size, a draw is kept when w < S - S % N and stands for the
character at w % N; the other draws are dropped. Each kept draw is therefore
exactly uniform over the alphabet, and draws are independent.
"""

import secrets
from collections.abc import Callable

ByteSource = Callable[[int], bytes]

BYTE_VALUES = 256
BITS_PER_BYTE = 8
# A read asks for this much more than the expected bytes, and this many
# draws more, so that one read is almost always enough.
READ_MARGIN = 1.02
READ_SLACK = 64


class Drawer:
    """Draws random parts of `length` elements from `alphabet`."""

    def __init__(self, alphabet: tuple[str, ...], length: int, source: ByteSource = secrets.token_bytes):
        self.alphabet = alphabet
        self.length = length
        self.source = source
        size = len(alphabet)
        self.width = max(1, -(-(size - 1).bit_length() // BITS_PER_BYTE))
        span = BYTE_VALUES**self.width
        self.limit = span - span % size
        self.kept = b""  # accepted one-byte draws not used yet (translated)
        self.words: list[int] = []  # accepted wider draws not used yet
        self.latin1 = False
        self.table = self.rejected = b""
        if self.width == 1:
            rejected = bytes(range(self.limit, BYTE_VALUES))
            if all(len(element) == 1 and ord(element) < BYTE_VALUES for element in alphabet):
                # Straight to the characters' Latin-1 bytes.
                self.table = bytes(
                    ord(alphabet[b % size]) if b < self.limit else 0 for b in range(BYTE_VALUES)
                )
                self.latin1 = True
            else:
                self.table = bytes(b % size if b < self.limit else 0 for b in range(BYTE_VALUES))
            self.rejected = rejected

    def _request(self, draws: int) -> int:
        """Bytes to ask for so that `draws` kept draws are likely in one read."""
        share = self.limit / BYTE_VALUES**self.width
        return int(draws / share * READ_MARGIN + READ_SLACK) * self.width

    def _bytes(self, draws: int) -> bytes:
        """`draws` kept one-byte draws, translated."""
        pieces = [self.kept]
        have = len(self.kept)
        while have < draws:
            piece = self.source(self._request(draws - have)).translate(self.table, self.rejected)
            pieces.append(piece)
            have += len(piece)
        joined = b"".join(pieces)
        self.kept = joined[draws:]
        return joined[:draws]

    def _words(self, draws: int) -> list[int]:
        width, limit, size = self.width, self.limit, len(self.alphabet)
        while len(self.words) < draws:
            data = self.source(self._request(draws - len(self.words)))
            for start in range(0, len(data) - width + 1, width):
                word = int.from_bytes(data[start : start + width], "big")
                if word < limit:
                    self.words.append(word % size)
        taken, self.words = self.words[:draws], self.words[draws:]
        return taken

    def indices(self, draws: int) -> list[int]:
        """`draws` uniform indices into the alphabet."""
        if self.width > 1:
            return self._words(draws)
        if self.latin1:
            lookup = {ord(element): index for index, element in enumerate(self.alphabet)}
            return [lookup[b] for b in self._bytes(draws)]
        return list(self._bytes(draws))

    def random_parts(self, count: int) -> list[str]:
        """`count` random parts."""
        length = self.length
        total = count * length
        if self.width == 1 and self.latin1:
            text = self._bytes(total).decode("latin-1")
            if length == 1:
                return list(text)
            return [text[start : start + length] for start in range(0, total, length)]
        alphabet = self.alphabet
        chosen = [alphabet[i] for i in self.indices(total)]
        return ["".join(chosen[start : start + length]) for start in range(0, total, length)]


def via_generate(generate: Callable[[], str], head_length: int) -> Callable[[int], list[str]]:
    """A drawer of random parts that calls UniCodeGenerator.generate once a
    code, and keeps what follows the date prefix and separator."""

    def random_parts(count: int) -> list[str]:
        return [generate()[head_length:] for _ in range(count)]

    return random_parts
