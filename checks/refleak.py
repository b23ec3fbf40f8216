"""Reference-leak hunt, best run under a debug interpreter.

    python3.11-dbg checks/refleak.py

Every path of checks/paths.py runs repeatedly after a warm-up; between runs
the total reference count and the allocated memory blocks are compared. A
path leaks when every measured run grew, the criterion of CPython's own
refleak hunting. Exits 1 on any leak. Only differences are compared, never
absolute counts, so immortal objects (3.12 on) change nothing. A release
interpreter has no total reference count: there the blocks alone are
compared, which still catches every leaked object allocated by a path.
"""

import gc
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from paths import PATHS

# 3.14's debug build keeps taking references for a few hundred calls of a
# failing path (the interpreted equivalent too, a little sooner) before it
# levels off; the warm-up outlasts that.
WARMUPS = 20
# A load creates new types, code objects and dictionaries, and some tables of
# the interpreter itself (Debian's 3.11.2 more than later releases) keep
# growing slowly with them: a few blocks per hundred loads, with the reference
# count flat. The load paths warm up longer, and for them only a growth of
# at least a block per load (what leaking anything each load would cost)
# counts as a leak.
LOAD_WARMUPS = 300
LOAD_BLOCKS_PER_CALL = 1.0
RELEASE_BLOCKS_PER_CALL = 0.5
RUNS = 5
# Without a total reference count, runs are longer so that a few blocks a
# cache takes now and then weigh little against one block per call.
CALLS_PER_RUN = 20 if hasattr(sys, "gettotalrefcount") else 200


def total_references():
    return sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0


def deltas(path, warmups=WARMUPS, calls=CALLS_PER_RUN):
    for _ in range(warmups):
        for _ in range(calls):
            path()
    refs, blocks = [], []
    for _ in range(RUNS):
        gc.collect()
        refs_before, blocks_before = total_references(), sys.getallocatedblocks()
        for _ in range(calls):
            path()
        gc.collect()
        refs.append(total_references() - refs_before)
        blocks.append(sys.getallocatedblocks() - blocks_before)
    return refs, blocks


def net_deltas(path, warmups, calls):
    """deltas() of `path` less those of a path that does nothing."""
    refs, blocks = deltas(path, warmups, calls)
    base_refs, base_blocks = deltas(lambda: None, warmups, calls)
    return (
        [delta - base for delta, base in zip(refs, base_refs, strict=True)],
        [delta - base for delta, base in zip(blocks, base_blocks, strict=True)],
    )


# A debug build's caches and free lists take a reference or a block now and
# then for a long while (3.15's more than earlier ones). That growth does not
# scale with the number of calls, a leak's does: a path whose every run grew
# is measured again with this many times the calls, and leaks only if every
# run grew by at least as many references or blocks.
CONFIRM_FACTOR = 10


def main():
    if not hasattr(sys, "gettotalrefcount"):
        print(f"Python {sys.version.split()[0]} is a release build: allocated blocks only")
    leaking = []
    for name, path in PATHS.items():
        refs, blocks = net_deltas(path, LOAD_WARMUPS if name.startswith("load") else WARMUPS, CALLS_PER_RUN)
        per_call = sum(blocks) / (RUNS * CALLS_PER_RUN)
        if name.startswith("load"):
            # Leaking anything each load leaks at least a block and a
            # reference per load.
            leaks = per_call >= LOAD_BLOCKS_PER_CALL or sum(refs) / (RUNS * CALLS_PER_RUN) >= 1
        elif hasattr(sys, "gettotalrefcount"):
            leaks = all(delta > 0 for delta in refs) or all(delta > 0 for delta in blocks)
            if leaks:
                long_refs, long_blocks = net_deltas(path, 0, CALLS_PER_RUN * CONFIRM_FACTOR)
                leaks = all(delta >= CONFIRM_FACTOR for delta in long_refs) or all(
                    delta >= CONFIRM_FACTOR for delta in long_blocks
                )
        else:
            # A release build's caches move a few blocks now and then; an
            # object leaked per call shows as at least one block per call.
            leaks = per_call >= RELEASE_BLOCKS_PER_CALL
            if leaks:
                # A cache that fills in bursts can pass that once (hundreds of
                # blocks in one run, none in the next); a leak grows every run,
                # however long the runs are.
                _, long_blocks = net_deltas(path, WARMUPS, CALLS_PER_RUN * CONFIRM_FACTOR)
                leaks = all(
                    delta >= RELEASE_BLOCKS_PER_CALL * CALLS_PER_RUN * CONFIRM_FACTOR for delta in long_blocks
                )
        print(f"{'LEAK' if leaks else 'ok  '} {name:32} refs {refs} blocks {blocks}")
        if leaks:
            leaking.append(name)
    print(
        f"{len(PATHS)} paths, {RUNS} runs of {CALLS_PER_RUN} calls each after {WARMUPS} warm-ups"
        f" ({LOAD_WARMUPS} for the loads)"
    )
    if leaking:
        print("leaking:", ", ".join(leaking))
        sys.exit(1)


if __name__ == "__main__":
    main()
