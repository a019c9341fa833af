"""The ``glem`` command: reduce a table to representative rows, expand or augment
it with synthetic rows, list its partitions, or run the demo on a real data set.

Tables are CSV (also gzipped), TSV or Parquet files, or .npy arrays. Every check on the user's input
happens here, before the model is fitted, so that a mistake costs one line on
stderr and a non-zero exit status instead of a traceback or a half-written file.
"""

import argparse
import contextlib
import dataclasses
import os
import sys
import threading
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TypeVar

import numpy as np

from . import GLEM, GLEMConfig, __version__
from .tables import (
    FORMATS,
    Source,
    Table,
    TableError,
    check_output_path,
    file_format,
    missing_cells,
    numeric_table,
    read_source,
    take_rows,
    write_row_numbers,
    write_table,
)

METHODS = ("centroid_fps", "medoid_fps", "variance", "stratified", "orthant_stratified")

# Bin codes are single bytes, so more than 256 bins per column cannot be coded.
MAX_BINS = 256
# Each worker is an operating-system thread: a typo such as 4000 instead of 4
# should be refused, not exhaust the process table.
MAX_THREADS = 256
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

MISSING_CHOICES = ("error", "drop")
# How often the bar of a stage without a measure of its work redraws its clock.
TICK_SECONDS = 0.5

EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

T = TypeVar("T")


class UsageError(Exception):
    """Options that cannot go together; found only once the command runs."""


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

    def advance(self, n: int) -> None:
        """Counts ``n`` more units of the running stage's work."""
        if self._bar is not None:
            self._bar.update(n)

    @contextlib.contextmanager
    def _progress(self, name: str, announce: str, total: int | None, unit: str):
        bar_class = _progress_bar_class() if self.terminal and not self.quiet else None
        if bar_class is None:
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


# --- Argument types -----------------------------------------------------------


def _integer_from(low: int, high: int = INT32_MAX) -> Callable[[str], int]:
    """Whole numbers in [low, high]; the library takes 32-bit integers."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be from {low:,} to {high:,}, got {value:,}")
        return value

    return parse


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not np.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text!r}")
    return value


def _ratio(text: str) -> float:
    value = _number(text)
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be in (0, 1], got {text}")
    return value


def _delimiter(text: str) -> str:
    delimiter = "\t" if text in ("tab", "\\t") else text
    if len(delimiter) != 1 or delimiter in "\r\n\"":
        raise argparse.ArgumentTypeError(f"expected one character (or tab), got {text!r}")
    return delimiter


def _column_names(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"expected column names separated by commas, got {text!r}")
    return names


# --- Parser -------------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):
        # One line, no usage block: the usage is one --help away.
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _model_options() -> argparse.ArgumentParser:
    defaults = GLEMConfig()
    parent = _Parser(add_help=False)
    model = parent.add_argument_group("model settings (defaults are the library's)")
    model.add_argument("--partitions", type=_integer_from(1), default=defaults.n_partitions, metavar="N",
                       help="most partitions the tree may make, used with --no-auto-tune (default %(default)s)")
    model.add_argument("--min-samples-leaf", type=_integer_from(1), default=defaults.min_samples_leaf,
                       metavar="N", help="fewest rows on each side of a split, used with --no-auto-tune "
                       "(default %(default)s)")
    model.add_argument("--max-depth", type=_integer_from(0), default=defaults.max_depth, metavar="N",
                       help="deepest level of the tree (default %(default)s)")
    model.add_argument("--bins", type=_integer_from(2, MAX_BINS), default=defaults.n_bins, metavar="N",
                       help="quantile bins per column (default %(default)s)")
    model.add_argument("--threads", type=_integer_from(1, MAX_THREADS), default=defaults.n_threads, metavar="N",
                       help="worker threads (default %(default)s)")
    model.add_argument("--seed", type=_integer_from(INT32_MIN, INT32_MAX), default=defaults.random_state,
                       metavar="N", help="seed of every random choice (default %(default)s)")
    model.add_argument("--no-auto-tune", dest="auto_tune", action="store_false", default=defaults.auto_tune,
                       help="take --partitions and --min-samples-leaf as given instead of choosing them "
                       "from the table's shape")
    model.add_argument("--bandwidth", default=defaults.bandwidth, metavar="TEXT",
                       help="bandwidth setting of the generative models (default %(default)s)")
    parent.add_argument("-q", "--quiet", action="store_true", help="print no progress lines on stderr")
    return parent


def _input_options() -> argparse.ArgumentParser:
    defaults = GLEMConfig()
    parent = _Parser(add_help=False)
    parent.add_argument("input", type=Path, metavar="INPUT",
                        help="a table: CSV with a header (.csv, .csv.gz, .tsv), Parquet (.parquet) or a .npy array")
    data = parent.add_argument_group("input")
    data.add_argument("--columns", type=_column_names, metavar="A,B,...",
                      help="use these columns, in this order (default: every column, which must all be numeric)")
    data.add_argument("--delimiter", type=_delimiter, metavar="CHAR",
                      help="the character between a CSV file's fields, or 'tab' (default: the one that splits "
                      "the header line most often among , ; tab |)")
    data.add_argument("--missing", choices=MISSING_CHOICES, default="error",
                      help="what to do with rows that have missing cells (empty, NA, NaN): stop with a count "
                      "per column (error, the default) or leave those rows out (drop)")
    data.add_argument("--target", metavar="COLUMN",
                      help="also fit the partitions to this column's values (needs --y-weight above 0)")
    data.add_argument("--y-weight", type=_number, default=defaults.y_weight, metavar="W",
                      help="above 0, the fit uses --target (default %(default)s)")
    return parent


def _output_options() -> argparse.ArgumentParser:
    parent = _Parser(add_help=False)
    parent.add_argument("-o", "--output", type=Path, required=True, metavar="OUTPUT",
                        help=f"file to write; its ending ({', '.join(FORMATS)}) sets the format")
    parent.add_argument("--no-variance-weighted", dest="variance_weighted", action="store_false",
                        help="share the rows among partitions by size alone, not by size and spread")
    return parent


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="glem", description="Learn a hierarchical partition of a numeric table, then reduce "
                     "it to representative rows or expand it with synthetic rows.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(title="commands", dest="command", required=True, metavar="COMMAND")
    model, data, output = _model_options(), _input_options(), _output_options()

    reduce = commands.add_parser("reduce", parents=[data, output, model], help="write representative rows",
                                 description="Write the rows chosen to represent the table (or their numbers).")
    size = reduce.add_mutually_exclusive_group()
    size.add_argument("--n", type=_integer_from(1), metavar="N", help="number of rows to keep")
    size.add_argument("--ratio", type=_ratio, metavar="R", help="share of the rows to keep, in (0, 1] "
                      "(default: half, when --n is not given either)")
    reduce.add_argument("--method", choices=METHODS, default="centroid_fps",
                        help="how rows are chosen inside a partition (default %(default)s)")
    reduce.add_argument("--indices", action="store_true",
                        help="write the chosen rows' numbers (counted from 0, header excluded) instead of the rows")
    reduce.set_defaults(run=_reduce)

    for name, run, summary in (("expand", _expand, "write N synthetic rows"),
                               ("augment", _augment, "write the table followed by N synthetic rows")):
        command = commands.add_parser(name, parents=[data, output, model], help=summary,
                                      description=summary[0].upper() + summary[1:] + ".")
        command.add_argument("--n", type=_integer_from(1), required=True, metavar="N",
                             help="number of synthetic rows")
        command.set_defaults(run=run)

    partitions = commands.add_parser("partitions", parents=[data, model], help="list the partitions",
                                     description="Print the partitions (id, size, mean |z|, variance) and the "
                                     "tree's feature importances by column.")
    partitions.set_defaults(run=_partitions)

    demo = commands.add_parser("demo", parents=[model], help="run the whole job on a real data set",
                               description="Fit the Statlog Shuttle sensor readings that ship with the river "
                               "package, reduce them to 10%%, expand them by their size and report how "
                               "faithful both results are.")
    demo.add_argument("--rows", type=_integer_from(2), metavar="N",
                      help="use a uniform random sample of N rows of the data set (default: every row)")
    demo.add_argument("--plot", type=Path, default=Path("glem-demo.png"), metavar="PNG",
                      help="where to draw the picture (default %(default)s)")
    demo.set_defaults(run=_demo)
    return parser


# --- Commands -------------------------------------------------------------------


def _config(args: argparse.Namespace) -> GLEMConfig:
    config = GLEMConfig()
    config.n_partitions = args.partitions
    config.min_samples_leaf = args.min_samples_leaf
    config.max_depth = args.max_depth
    config.n_bins = args.bins
    config.n_threads = args.threads
    config.random_state = args.seed
    config.auto_tune = args.auto_tune
    config.bandwidth = args.bandwidth
    config.y_weight = getattr(args, "y_weight", config.y_weight)
    return config


def fit_model(config: GLEMConfig, X: np.ndarray, stages: Stages, y: np.ndarray | None = None) -> GLEM:
    return stages.run("fit", lambda: GLEM(config).fit(X, y), lambda model: count(model.tree_.n_leaves, "partition"),
                      announce=f"{count(len(X), 'row')} x {count(X.shape[1], 'column')}")


def _read(args: argparse.Namespace, stages: Stages) -> tuple[Source, Table, np.ndarray | None]:
    if args.target is None and args.y_weight > 0:
        raise UsageError("--y-weight needs --target: the column to fit the partitions to")
    if args.target is not None and args.y_weight <= 0:
        raise UsageError("--target is ignored unless --y-weight is above 0")
    source = stages.run("read", lambda: _read_complete(args, stages), _describe_read,
                        announce=f"{args.input} ({_size(args.input)})", total=_file_size(args.input))
    table = numeric_table(source)
    if args.target is None:
        return source, table, None
    if args.target not in table.names:
        raise TableError(f"--target {args.target!r} is not among the columns used")
    return source, table, table.values[:, table.names.index(args.target)]


def _read_complete(args: argparse.Namespace, stages: Stages) -> Source:
    """The input table, its incomplete rows refused or dropped as --missing says."""
    source = read_source(args.input, args.columns, args.delimiter, on_bytes=stages.advance)
    if source.text_columns():
        raise TableError(f"non-numeric columns in {args.input}: {', '.join(map(_quoted, source.text_columns()))}; "
                         "pick the columns to use with --columns")
    missing = missing_cells(source)
    incomplete = missing.any(axis=1)
    n_incomplete = int(incomplete.sum())
    if n_incomplete == 0:
        return source
    if args.missing == "error":
        raise TableError(_missing_message(source, missing, n_incomplete))
    source = dataclasses.replace(source, data=take_rows(source.data, ~incomplete), dropped_rows=n_incomplete)
    if source.n_rows < 2:
        raise TableError(f"{args.input} has {count(source.n_rows, 'complete row')}; at least 2 are needed")
    return source


def _missing_message(source: Source, missing: np.ndarray, n_incomplete: int) -> str:
    per_column = missing.sum(axis=0)
    columns = [j for j in range(len(source.names)) if per_column[j]]
    row, column = np.argwhere(missing)[0]
    counts = ", ".join(f"{_quoted(source.names[j])} {per_column[j]:,}" for j in columns)
    return (f"missing values in {count(len(columns), 'column')}: {counts} (the first on "
            f"{source.where(int(row))}, column {_quoted(source.names[column])}); --missing drop leaves out "
            f"the {count(n_incomplete, 'incomplete row')}")


def _describe_read(source: Source) -> str:
    text = (f"{count(source.n_rows, 'row')} x {count(len(source.names), 'column')} from {source.path} "
            f"({_size_text(source.size_bytes)})")
    dropped = source.dropped_rows
    return text + (f"; {count(dropped, 'incomplete row')} left out" if dropped else "")


def _file_size(path: Path) -> int | None:
    try:
        return path.stat().st_size
    except OSError:
        return None


def _size(path: Path) -> str:
    size = _file_size(path)
    return _size_text(size) if size is not None else "size unknown"


def _size_text(n_bytes: int) -> str:
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n_bytes >= scale:
            return f"{n_bytes / scale:.1f} {unit}"
    return count(n_bytes, "byte")


def _quoted(text: str) -> str:
    return f'"{text}"'


def _fitted(args: argparse.Namespace, stages: Stages) -> tuple[Source, Table, GLEM]:
    source, table, y = _read(args, stages)
    return source, table, fit_model(_config(args), table.values, stages, y)


def _write(stages: Stages, path: Path, names, data) -> None:
    n_rows = len(data) if isinstance(data, np.ndarray) else data.num_rows
    stages.run("write", lambda: write_table(path, names, data, on_rows=stages.advance), lambda _: str(path),
               announce=f"{count(n_rows, 'row')} to {path}", total=n_rows, unit=" rows")


def _check_output(args: argparse.Namespace) -> None:
    check_output_path(args.output)
    if args.output.exists() and args.input.exists() and os.path.samefile(args.output, args.input):
        raise UsageError(f"-o names the input file {args.input}; write the result to another file")


def _reduce(args: argparse.Namespace, stages: Stages) -> None:
    _check_output(args)
    source, table, model = _fitted(args, stages)
    chosen = stages.run("reduce", lambda: _chosen_rows(model, source.n_rows, args),
                        lambda rows: _describe_reduction(len(rows), source.n_rows, args))
    if args.indices:
        stages.run("write", lambda: write_row_numbers(args.output, chosen), lambda _: str(args.output))
    else:
        _write(stages, args.output, source.names, take_rows(source.data, np.asarray(chosen, dtype=np.intp)))


def _chosen_rows(model: GLEM, n_rows: int, args: argparse.Namespace) -> list[int]:
    """The rows to keep; every row when as many or more are asked for."""
    if (args.n is not None and args.n >= n_rows) or args.ratio == 1.0:
        return list(range(n_rows))
    return model.reduce_indices(n=args.n, ratio=args.ratio, method=args.method,
                                variance_weighted=args.variance_weighted)


def _describe_reduction(n_chosen: int, n_rows: int, args: argparse.Namespace) -> str:
    if n_chosen == n_rows:
        asked = f" (--n {args.n:,} asked for {'more' if args.n > n_rows else 'all'})" if args.n else ""
        return f"{count(n_chosen, 'row')}: the whole table was kept{asked}"
    return f"{count(n_chosen, 'row')} chosen by {args.method}"


def _expand(args: argparse.Namespace, stages: Stages) -> None:
    _check_output(args)
    source, table, model = _fitted(args, stages)
    rows = stages.run("expand", lambda: model.expand(args.n, variance_weighted=args.variance_weighted),
                      lambda S: count(len(S), "synthetic row"))
    _write(stages, args.output, table.names, rows)


def _augment(args: argparse.Namespace, stages: Stages) -> None:
    _check_output(args)
    source, table, model = _fitted(args, stages)
    rows = stages.run("augment", lambda: model.augment(args.n, variance_weighted=args.variance_weighted),
                      lambda A: f"{count(len(table.values), 'row')} + {count(len(A) - len(table.values), 'synthetic row')}")
    _write(stages, args.output, table.names, rows)


def _partitions(args: argparse.Namespace, stages: Stages) -> None:
    _, table, model = _fitted(args, stages)
    print(f"{count(model.tree_.n_leaves, 'partition')} of {count(len(table.values), 'row')}")
    print(f"{'id':>6} {'size':>9} {'mean |z|':>10} {'variance':>10}")
    for partition in model.get_partitions():
        print(f"{partition.id:>6} {partition.size:>9,} {partition.mean_abs_z:>10.4f} {partition.variance:>10.4f}")
    print("\nfeature importances")
    importances = model.tree_.feature_importances_
    width = max(map(len, table.names))
    for column in sorted(range(len(table.names)), key=lambda j: -importances[j]):
        print(f"  {table.names[column]:<{width}}  {importances[column]:.4f}")


def _demo(args: argparse.Namespace, stages: Stages) -> None:
    # Imported here: the demo pulls in the data set's package and matplotlib,
    # which the other commands never need.
    from .demo import run_demo

    # Only the settings that are the user's to choose here: the rest are the
    # demo's user-facing defaults.
    run_demo({"n_threads": args.threads, "random_state": args.seed}, stages, rows=args.rows, plot_path=args.plot)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line ``argv`` (default: the process's) and return the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as leaving:  # --help, --version and usage errors
        return leaving.code if isinstance(leaving.code, int) else EXIT_USAGE
    try:
        args.run(args, Stages(args.quiet))
    except UsageError as error:
        print(f"glem {args.command}: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except TableError as error:
        print(f"glem {args.command}: error: {error}", file=sys.stderr)
        return EXIT_FAILURE
    except MemoryError:
        print(f"glem {args.command}: error: not enough memory", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    return 0
