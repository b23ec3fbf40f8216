"""vantorra-codes: batches of short codes in the shape of vantorra.utils.strings.

The entry point: reads the options, hands the run to issuing or verifying,
and turns what stops a run into one line on standard error and an exit
status. Where each rule lives:

- options.py     the options, as typed fields
- settings.py    the checks across options; the code shape and day they give
- alphabets.py   named alphabets, what a charset element is, refused characters
- check_character.py  the check character (Luhn mod N)
- shape.py       prefix, date, separator, groups, suffix; reading a code back
- issue.py       a batch or its odds report, to the output target
- verify.py      the verify command
- drawing.py     bulk draws from the OS's random source, or via generate
- batch.py       distinct codes, exclusions, refusal of unreasonable batches
- exclusion.py   the on-disk set of codes issued earlier (--exclude)
- exclusion_files.py  reading the --exclude files into that set
- odds.py        the odds of a repeat, expected draws, sizing
- report.py      the --odds report
- output.py      stdout, atomic files, modes, symbolic links, devices
- progress.py    progress bars on a terminal
- interruptions.py  Ctrl-C, SIGTERM and SIGHUP as exceptions, so nothing is left behind
- ledger_issue.py   issuing into a ledger (--ledger, --campaign)
- ledger_command.py  redeem, and the ledger's own commands
- ledger/        the ledger of issued codes: SQLite or PostgreSQL
"""

import os
import signal
import sys

from vantorra_strings import batch, interruptions, ledger_command, output
from vantorra_strings.issue import Unavailable, issue
from vantorra_strings.ledger import CampaignMismatch, LedgerError
from vantorra_strings.options import PROG, UsageError, parse_options
from vantorra_strings.settings import Settings
from vantorra_strings.verify import verify

EXIT_FAILURE = 1  # the run could not be done (a write error, no memory)
EXIT_USAGE = 2  # a bad option or input, refused before any output
EXIT_INTERRUPTED = 130  # Ctrl-C, as shells report it
SIGNAL_STATUS_BASE = 128  # plus the signal's number, as shells report a signal


def dispatch(arguments: list[str]) -> int:
    """Runs the command line `arguments`; returns the exit status."""
    if arguments and arguments[0] in ledger_command.COMMANDS:
        return ledger_command.run(arguments)
    settings = Settings.from_options(parse_options(arguments))
    if settings.options.verify:
        return verify(settings)
    return issue(settings)


def main(arguments: list[str] | None = None) -> int:
    if hasattr(sys, "set_int_max_str_digits"):
        sys.set_int_max_str_digits(0)  # exact code spaces of long codes
    restore = interruptions.install()
    if arguments is None:
        arguments = sys.argv[1:]
    try:
        return dispatch(arguments)
    except (UsageError, CampaignMismatch) as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except interruptions.Terminated as stop:
        # Cleaned up: now end as the signal would have ended the process.
        signal.signal(stop.number, signal.SIG_DFL)
        os.kill(os.getpid(), stop.number)
        return SIGNAL_STATUS_BASE + stop.number
    except BrokenPipeError:
        # The reader went away (| head): not an error of ours. Standard output
        # goes to the null device so that its final flush stays quiet.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (output.WriteError, batch.DrawingStalled, Unavailable, LedgerError) as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        _quiet_failed_stdout()
        return EXIT_FAILURE
    except MemoryError:
        print(f"{PROG}: error: out of memory", file=sys.stderr)
        return EXIT_FAILURE
    except OSError as error:
        print(f"{PROG}: error: {error.strerror or error} ({error.filename or 'no file'})", file=sys.stderr)
        return EXIT_FAILURE
    finally:
        restore()


def _quiet_failed_stdout() -> None:
    """Points standard output at the null device when what it still holds
    cannot be written (the error is reported already), so that the
    interpreter's last flush at exit does not report it again and change
    the exit status."""
    if sys.stdout is None:
        return
    try:
        sys.stdout.flush()
    except OSError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


if __name__ == "__main__":
    sys.exit(main())
