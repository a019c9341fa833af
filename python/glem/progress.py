"""What a command shows while it works: a line on stderr for each stage as it
ends, with its time, and on a terminal a line when it starts and a bar while
it runs. The command line and the demo both report through it."""

import contextlib
import sys
import threading
import time
from collections.abc import Callable
from typing import TypeVar

# How often the bar of a stage without a measure of its work redraws its clock.
TICK_SECONDS = 0.5
# Off a terminal (a log, a pipe), a stage still running after this long says
# what it works on, so that a long fit or draw is never silent.
SLOW_STAGE_SECONDS = 1.0

T = TypeVar("T")


class Stages:
    """Runs a command's stages one after the other, timing each one and, unless
    quiet, reporting it on a line of stderr as soon as it ends. On a terminal a
    stage also says what it starts on and shows a bar while it works: of the
    units its work reports through ``advance``, or of the time spent."""

    def __init__(self, quiet: bool, terminal: bool | None = None):
        self.quiet = quiet
        self.terminal = sys.stderr.isatty() if terminal is None else terminal
        self.seconds: dict[str, float] = {}
        self._bar = None

    def run(self, name: str, work: Callable[[], T], describe: Callable[[T], str], *,
            announce: str = "", total: int | None = None, unit: str = "B") -> T:
        start = time.perf_counter()
        with self._progress(name, announce, total, unit):
            result = work()
        self.seconds[name] = time.perf_counter() - start
        if not self.quiet:
            print(f"{name:<8}{self.seconds[name]:7.2f} s  {describe(result)}", file=sys.stderr, flush=True)
        return result

    def note(self, text: str) -> None:
        """A line of its own on stderr, unless quiet: something the user should know of the input."""
        if not self.quiet:
            print(f"note: {text}", file=sys.stderr, flush=True)

    def advance(self, n: int) -> None:
        """Counts ``n`` more units of the running stage's work."""
        if self._bar is not None:
            self._bar.update(n)

    @contextlib.contextmanager
    def _progress(self, name: str, announce: str, total: int | None, unit: str):
        if self.quiet:
            yield
            return
        bar_class = _progress_bar_class() if self.terminal else None
        if bar_class is None:
            with _said_when_slow(f"{name:<8}{'':7}    {announce or 'working'}..."):
                yield
            return
        print(f"{name:<8}{'':7}    {announce}", file=sys.stderr, flush=True)
        if total is None:
            bar = bar_class(desc=name, file=sys.stderr, leave=False, bar_format="{desc}  {elapsed}")
        else:
            bar = bar_class(desc=name, total=total, unit=unit, unit_scale=True, file=sys.stderr, leave=False)
        ticking = threading.Event()
        clock = threading.Thread(target=_tick, args=(bar, ticking), daemon=True)
        clock.start()
        self._bar = bar
        try:
            yield
        finally:
            self._bar = None
            ticking.set()
            clock.join()
            bar.close()


@contextlib.contextmanager
def _said_when_slow(line: str):
    """Prints ``line`` on stderr if the block is still running after ``SLOW_STAGE_SECONDS``."""
    timer = threading.Timer(SLOW_STAGE_SECONDS, lambda: print(line, file=sys.stderr, flush=True))
    timer.daemon = True
    timer.start()
    try:
        yield
    finally:
        timer.cancel()


def _tick(bar, stop: threading.Event) -> None:
    # The library works inside one call; redrawing the bar keeps its clock running.
    while not stop.wait(TICK_SECONDS):
        bar.refresh()


def _progress_bar_class():
    try:
        from tqdm import tqdm
    except ImportError:  # progress bars come with the tables extra; the stage lines do without
        return None
    return tqdm


def count(n: int, noun: str) -> str:
    return f"{n:,} {noun}{'' if n == 1 else 's'}"
