"""Codes issued earlier (--exclude), kept on disk in bounded memory.

Each code of an exclusion file (see exclusion_files.py) is read with the
run's shape. One that does not have that shape (another length, prefix or
alphabet, a bad check character) can never equal a code of this run: it is
skipped and counted, and the command names the count on standard error.
Blank lines are skipped silently. A code of another day cannot equal one of
today's either; it is skipped without a note.

Every other line becomes a 64-bit keyed hash of its random part (Python's
string hash, keyed afresh in each process). The hashes go into BUCKETS
files in a temporary folder, sorted and without duplicates once read. A
drawn code is looked up with a binary search in its bucket. Two different
random parts with one hash would only make the command redraw a code it
could have kept: the odds are about (excluded codes) / 2**64 a draw.

Memory: the buffers while reading (at most FLUSH_AT hashes, 8 bytes each),
then the buckets held in memory up to RESIDENT_BYTES; buckets beyond that
are read from disk each time a chunk of drawn codes is looked up. Disk:
8 bytes per distinct excluded code.
"""

from __future__ import annotations

import os
import tempfile
from array import array
from bisect import bisect_left
from collections.abc import Iterable

from vantorra_strings.shape import Shape

HASH_BITS = 64
BUCKET_BITS = 10
BUCKETS = 1 << BUCKET_BITS  # a hash's top bits name its bucket
SHIFT = HASH_BITS - BUCKET_BITS
FLUSH_AT = 1 << 20  # hashes buffered in memory while reading, at most
RESIDENT_BYTES = 32 << 20  # buckets kept in memory once read, at most
MASK = (1 << HASH_BITS) - 1
HASH_TYPE = "Q"  # array's code for an unsigned 64-bit integer


def key(random: str) -> int:
    """The 64-bit hash of a random part, keyed afresh in each process."""
    return hash(random) & MASK


class ExclusionSet:
    def __init__(self, shape: Shape, resident_bytes: int = RESIDENT_BYTES) -> None:
        self.shape = shape
        self.folder = tempfile.TemporaryDirectory(prefix="vantorra-codes-")
        self.count = 0  # distinct excluded random parts of this run's day
        self.skipped: list[tuple[str, int, int, str]] = []  # (file, lines, first line number, first line)
        self.resident_bytes = resident_bytes
        self.resident: dict[int, array[int]] = {}
        self.sizes = [0] * BUCKETS
        self.buffers: list[array[int]] = [array(HASH_TYPE) for _ in range(BUCKETS)]
        self.buffered = 0

    def close(self) -> None:
        self.folder.cleanup()

    def __enter__(self) -> ExclusionSet:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def _path(self, bucket: int) -> str:
        return os.path.join(self.folder.name, f"{bucket:04d}")

    def _flush(self) -> None:
        for bucket, buffer in enumerate(self.buffers):
            if buffer:
                with open(self._path(bucket), "ab") as stream:
                    buffer.tofile(stream)
                self.buffers[bucket] = array(HASH_TYPE)
        self.buffered = 0

    def add(self, name: str, entries: Iterable[tuple[int, str]]) -> int:
        """Adds the codes among `entries` (position, text) of the file `name`;
        returns how many have this run's shape (of any day)."""
        read, date, buffers = self.shape.read_key, self.shape.date, self.buffers
        usable = bad = 0
        first: tuple[int, str] | None = None
        for number, entry in entries:
            text = entry.strip()
            if not text:
                continue
            found = read(text)
            if found is None:
                bad += 1
                if first is None:
                    first = (number, text)
                continue
            usable += 1
            if found[0] != date:
                continue
            hashed = hash(found[1]) & MASK
            buffers[hashed >> SHIFT].append(hashed)
            self.buffered += 1
            if self.buffered >= FLUSH_AT:
                self._flush()
        if bad and first is not None:
            self.skipped.append((name, bad, first[0], first[1]))
        return usable

    def finish(self) -> None:
        """Sorts each bucket and drops duplicates; counts the distinct codes."""
        self._flush()
        budget = self.resident_bytes
        for bucket in range(BUCKETS):
            path = self._path(bucket)
            if not os.path.exists(path):
                continue
            values = array(HASH_TYPE)
            with open(path, "rb") as stream:
                values.frombytes(stream.read())
            unique = array(HASH_TYPE, sorted(set(values)))
            del values
            self.sizes[bucket] = len(unique)
            self.count += len(unique)
            if unique.itemsize * len(unique) <= budget:
                budget -= unique.itemsize * len(unique)
                self.resident[bucket] = unique
                os.unlink(path)
            else:
                with open(path, "wb") as stream:
                    unique.tofile(stream)

    def _bucket(self, bucket: int) -> array[int]:
        values = self.resident.get(bucket)
        if values is not None:
            return values
        values = array(HASH_TYPE)
        if self.sizes[bucket]:
            with open(self._path(bucket), "rb") as stream:
                values.frombytes(stream.read())
        return values

    def matches(self, randoms: list[str]) -> set[str]:
        """The random parts among `randoms` that are excluded."""
        if not self.count:
            return set()
        by_bucket: dict[int, list[tuple[int, str]]] = {}
        for random in randoms:
            hashed = key(random)
            by_bucket.setdefault(hashed >> SHIFT, []).append((hashed, random))
        found: set[str] = set()
        for bucket, entries in by_bucket.items():
            if not self.sizes[bucket]:
                continue
            values = self._bucket(bucket)
            size = len(values)
            for hashed, random in entries:
                at = bisect_left(values, hashed)
                if at < size and values[at] == hashed:
                    found.add(random)
        return found
