"""vantorra-codes' output targets: modes, links, descriptors, write errors."""

import os
import resource
import signal
import stat
import subprocess
import sys

import pytest

from shared_helpers import run_codes

pytestmark = pytest.mark.thread_unsafe(reason="preexec_fn forks a process in which other threads run")


def command(*arguments, umask=None, limit=None):
    def prepare():
        if umask is not None:
            os.umask(umask)
        if limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return run_codes(
        *arguments,
        preexec_fn=prepare,
    )


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)])
def test_a_new_file_gets_the_usual_mode(tmp_path, umask, mode):
    target = tmp_path / "codes.txt"
    assert command("-n", "3", "-o", str(target), umask=umask).returncode == 0
    assert stat.S_IMODE(target.stat().st_mode) == mode


def test_force_keeps_the_mode_of_the_file_it_replaces(tmp_path):
    target = tmp_path / "codes.txt"
    target.write_text("old\n")
    target.chmod(0o640)
    assert command("-n", "3", "-o", str(target), "--force", umask=0o077).returncode == 0
    assert stat.S_IMODE(target.stat().st_mode) == 0o640 and target.read_text() != "old\n"


def test_force_through_a_link_replaces_its_target(tmp_path):
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "codes.txt"
    real.write_text("old\n")
    link = tmp_path / "link.txt"
    link.symlink_to(real)
    assert command("-n", "4", "-o", str(link)).returncode == 2  # exists
    assert command("-n", "4", "-o", str(link), "--force").returncode == 0
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert len(real.read_text().splitlines()) == 4
    assert sorted(os.listdir(tmp_path / "real")) == ["codes.txt"]


@pytest.mark.parametrize("name", ["-", "/dev/stdout", "/dev/fd/1"])
def test_standard_output_by_name(name):
    result = command("-n", "5", "--no-date", "-o", name)
    assert result.returncode == 0, result.stderr
    assert len(result.stdout.splitlines()) == 5


def test_a_fifo_is_written_directly(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE, text=True)
    result = command("-n", "5", "-o", str(fifo))
    out, _ = reader.communicate(timeout=30)
    assert result.returncode == 0, result.stderr
    assert len(out.splitlines()) == 5 and os.listdir(tmp_path) == ["pipe"]


@pytest.mark.parametrize(
    "where, limit, reason",
    [
        ("/proc/codes.txt", None, "No such file or directory"),  # no temporary file can be made there
        (None, 4096, "File too large"),  # the write itself fails, as on a full disk
        ("/dev/full", None, "No space left on device"),  # a device, written directly
    ],
)
def test_an_os_error_names_the_target_in_one_line(tmp_path, where, limit, reason):
    target = where or str(tmp_path / "codes.txt")
    result = command("-n", "100000", "-o", target, limit=limit)
    assert result.returncode == 1
    assert result.stderr == f"vantorra-codes: error: cannot write {target!r}: {reason}\n"
    if where is None:
        assert os.listdir(tmp_path) == []


def test_standard_output_closed_is_one_line():
    result = subprocess.run(
        [sys.executable, "-m", "vantorra_strings.codes", "-n", "3"],
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: os.close(1),  # as the shell's >&-
    )
    assert result.returncode == 1
    assert result.stderr == "vantorra-codes: error: cannot write standard output: it is closed\n"


@pytest.mark.parametrize("arguments", [["-n", "3"], ["verify", "20250309-AB12CD"]])
def test_a_full_standard_output_is_named(arguments):
    with open("/dev/full", "w") as full:
        result = subprocess.run(
            [sys.executable, "-m", "vantorra_strings.codes", *arguments],
            stdout=full,
            stderr=subprocess.PIPE,
            text=True,
        )
    assert result.returncode == 1
    assert result.stderr == ("vantorra-codes: error: cannot write standard output: No space left on device\n")
