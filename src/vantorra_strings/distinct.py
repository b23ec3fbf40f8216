"""The random parts a --unique batch has issued so far, as 64-bit keyed
hashes packed into bytes: about 10 bytes a code, where a set of the strings
took about 116.

A random part's hash is Python's string hash (SipHash, keyed afresh in each
process), 64 bits. Its low bits pick one of 2**bits buckets, as many as keep
a bucket at about BUCKET_TARGET hashes once the batch is made; the hash is
appended to its bucket, a bytearray, as 8 bytes. A lookup is bytearray.find
for those 8 bytes at an offset that is a multiple of 8: a C-level scan of a
few hundred bytes, with no Python object kept a code.

Two different random parts with one hash would make the batch redraw a code
it could have kept: the odds are about (codes so far) / 2**64 a draw, and a
redraw is uniform over the rest, so the batch stays uniform to that degree.
"""

import struct

HASH = struct.Struct("=q")  # a hash as 8 bytes (Python's hash is a signed 64-bit value)
BUCKET_TARGET = 32  # hashes a bucket, about, once the batch is made
FEWEST_BUCKET_BITS = 4
MOST_BUCKET_BITS = 20  # 2**20 buckets cost about 60 MiB of bytearrays


class IssuedHashes:
    def __init__(self, expected: int) -> None:
        """A set sized for about `expected` random parts."""
        wanted = max(1, expected // BUCKET_TARGET).bit_length()
        bits = min(MOST_BUCKET_BITS, max(FEWEST_BUCKET_BITS, wanted))
        self.mask = (1 << bits) - 1
        self.buckets = [bytearray() for _ in range(1 << bits)]
        self.count = 0

    def __len__(self) -> int:
        return self.count

    def keep_new(self, randoms: list[str]) -> list[str]:
        """The random parts among `randoms` not issued before (each once),
        now counted as issued."""
        buckets, mask, pack, width = self.buckets, self.mask, HASH.pack, HASH.size
        kept: list[str] = []
        for random in randoms:
            hashed = hash(random)
            bucket = buckets[hashed & mask]
            packed = pack(hashed)
            at = bucket.find(packed)
            if at >= 0:
                while at % width:  # a match across two entries: look further
                    at = bucket.find(packed, at + 1)
                    if at < 0:
                        break
                else:
                    continue
            bucket += packed
            kept.append(random)
        self.count += len(kept)
        return kept
