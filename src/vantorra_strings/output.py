"""Where the codes go, and how they get there.

- No -o, or -o -: standard output.
- A new file: written to a temporary file beside it, then renamed over it,
  with mode 0666 masked by the umask.
- An existing regular file (only with --force): the same, keeping the file's
  mode (and owner, where the process may set it). Through a symbolic link,
  the link's final target is replaced, atomically, and the link stays.
- An existing target that is not a regular file or a folder (a device such
  as /dev/null, a FIFO), and any name of an open descriptor (/dev/stdout,
  /dev/fd/N): written directly, appending, as a shell's >> would, without
  --force and without atomicity.

Every OS error while writing names the target, not the temporary file. The
temporary file is removed whenever the run stops early (an error, Ctrl-C,
SIGTERM, SIGHUP: see interruptions.py).
"""

import csv
import json
import os
import re
import stat
import sys
import tempfile
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import IO

from vantorra_strings import interruptions


class TargetError(Exception):
    """An output target refused before anything is drawn."""


class WriteError(Exception):
    """An OS error while writing, in one line that names the target."""


@dataclass(frozen=True)
class Target:
    shown: str  # the name as the user gave it, for messages
    path: str | None  # None: standard output
    atomic: bool = False
    mode: int | None = None  # the mode to keep; None: 0666 masked by the umask
    owner: tuple[int, int] | None = None


DESCRIPTOR = re.compile(r"/dev/(stdout|stderr|fd/\d+)|/proc/(self|\d+)/fd/\d+")
LINKS_FOLLOWED = 40  # as the kernel's limit on symbolic links in one lookup
NEW_FILE_MODE = 0o666  # before the umask, as the shell's > makes a file
LINES_A_WRITE = 4096  # text output goes out so many lines at a time


def _names_a_descriptor(name: str) -> bool:
    """Whether `name` leads, through its links, to an open descriptor's
    name (/dev/stdout, /dev/fd/3, /proc/self/fd/1)."""
    path = os.path.abspath(name)
    for _ in range(LINKS_FOLLOWED):
        if DESCRIPTOR.fullmatch(path):
            return True
        if not os.path.islink(path):
            return False
        path = os.path.normpath(os.path.join(os.path.dirname(path), os.readlink(path)))
    return False


STANDARD_OUTPUT = Target("standard output", None)


def target(name: str | None, force: bool) -> Target:
    if name is None or name == "-":
        return STANDARD_OUTPUT
    if name == "":
        raise TargetError("the output file name is empty")
    shown = repr(name)
    if _names_a_descriptor(name):
        return Target(shown, name)
    try:
        status = os.stat(name)
    except FileNotFoundError:
        status = None
    except OSError as error:
        raise TargetError(f"cannot use {shown} as output: {error.strerror}") from None
    if status is not None and stat.S_ISDIR(status.st_mode):
        raise TargetError(f"{shown} is a folder")
    if status is not None and not stat.S_ISREG(status.st_mode):
        return Target(shown, name)
    if (status is not None or os.path.lexists(name)) and not force:
        raise TargetError(f"{shown} exists; add --force to overwrite it")
    final = os.path.realpath(name)
    folder = os.path.dirname(final)
    if not os.path.isdir(folder):
        raise TargetError(f"the output folder {folder!r} does not exist")
    if status is None:
        return Target(shown, final, atomic=True)
    return Target(shown, final, True, stat.S_IMODE(status.st_mode), (status.st_uid, status.st_gid))


def _new_file_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return NEW_FILE_MODE & ~umask


def write_to(place: Target, fill: Callable[[IO[str]], None]) -> None:
    """Has `fill` write the whole output to `place`."""
    try:
        if place.path is None:
            if sys.stdout is None:  # started with descriptor 1 closed (>&-)
                raise WriteError(f"cannot write {place.shown}: it is closed")
            fill(sys.stdout)
            sys.stdout.flush()
        elif not place.atomic:
            # Appending: through /dev/stdout to a file, earlier output stays.
            with open(place.path, "a", encoding="utf-8", newline="") as stream:
                fill(stream)
        else:
            _write_atomically(place, fill)
    except BrokenPipeError:
        raise
    except OSError as error:
        raise WriteError(f"cannot write {place.shown}: {error.strerror or error}") from None


def _write_atomically(place: Target, fill: Callable[[IO[str]], None]) -> None:
    assert place.path is not None
    folder, name = os.path.split(place.path)
    temporary = None
    try:
        with interruptions.held():  # no signal between the file's creation and this try
            handle, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
        os.fchmod(handle, _new_file_mode() if place.mode is None else place.mode)
        if place.owner is not None and place.owner != (os.geteuid(), os.getegid()):
            try:
                os.fchown(handle, *place.owner)
            except PermissionError:
                pass  # the new file is the writer's own, as after any rewrite
        with os.fdopen(handle, "w", encoding="utf-8", newline="") as stream:
            fill(stream)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, place.path)
    except BaseException:
        if temporary is not None:
            with interruptions.held():
                try:
                    os.unlink(temporary)
                except FileNotFoundError:
                    pass
        raise


def write_codes(items: Iterable[str], form: str, stream: IO[str]) -> None:
    if form == "csv":
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(["code"])
        for code in items:
            writer.writerow([code])
    elif form == "json":
        stream.write("[")
        for index, code in enumerate(items):
            stream.write((",\n " if index else "\n ") + json.dumps(code, ensure_ascii=False))
        stream.write("\n]\n")
    else:
        lines: list[str] = []
        for code in items:
            lines.append(code + "\n")
            if len(lines) == LINES_A_WRITE:
                stream.writelines(lines)
                lines.clear()
        stream.writelines(lines)
