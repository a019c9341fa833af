"""The ``glem`` command: reduce a table to representative rows, expand or augment
it with synthetic rows, list its partitions, or run the demo on a real data set.

Tables are CSV (also gzipped), TSV or Parquet files, or .npy arrays. Every check on the user's input
happens here, before the model is fitted, so that a mistake costs one line on
stderr and a non-zero exit status instead of a traceback or a half-written file.
"""

import argparse
import dataclasses
import os
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import GENERATION_STRATEGIES, GLEM, REDUCTION_METHODS, GLEMConfig, __version__, frontend
from .progress import Stages, count
from .tables import (
    FORMATS,
    Source,
    TableError,
    check_output_path,
    concatenated,
    filled,
    first_non_number,
    missing_cells,
    missing_like,
    missing_rates,
    read_source,
    release_unused_memory,
    take_rows,
    with_column,
    with_missing,
    write_row_numbers,
    write_table,
)

# The options' names as the library spells them, without their aliases.
METHODS = tuple(dict.fromkeys(name for name in (frontend.REDUCE_METHOD, *REDUCTION_METHODS) if name.islower()))
STRATEGIES = tuple(name for name in GENERATION_STRATEGIES if name.islower())

# Bin codes are single bytes, so more than 256 bins per column cannot be coded.
MAX_BINS = 256
# Each worker is an operating-system thread: a typo such as 4000 instead of 4
# should be refused, not exhaust the process table.
MAX_THREADS = 256
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

MISSING_CHOICES = ("error", "drop", "keep")
# The column that --weights adds to a subset.
WEIGHT_COLUMN = "weight"

EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141  # as a shell reports a command whose reader left: 128 + SIGPIPE

class UsageError(Exception):
    """Options that cannot go together; found only once the command runs."""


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


def _bandwidth(text: str) -> str:
    if text == "auto":
        return text
    factor = _number(text)
    if factor < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, or auto, got {text}")
    return repr(factor)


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
    library = GLEMConfig()
    parent = _Parser(add_help=False)
    model = parent.add_argument_group(
        "model settings", "Unset settings take the user-facing defaults of glem.frontend, the ones that measure "
        "best on bench/compare.py: tree settings chosen for the table's shape, the library's for the rest.")
    model.add_argument("--partitions", type=_integer_from(1), metavar="N",
                       help="most partitions the tree may make; with --min-samples-leaf (the library's "
                       f"{library.min_samples_leaf} when not given), replaces the tree settings chosen for the "
                       "table's shape")
    model.add_argument("--min-samples-leaf", type=_integer_from(1), metavar="N",
                       help="fewest rows on each side of a split; with --partitions (the library's "
                       f"{library.n_partitions} when not given), replaces the tree settings chosen for the "
                       "table's shape")
    model.add_argument("--auto-tune", action="store_true",
                       help="let the library choose the tree settings from the table's size by its own rule, "
                       "in place of the user-facing ones")
    model.add_argument("--max-depth", type=_integer_from(0), metavar="N",
                       help=f"deepest level of the tree (default {library.max_depth})")
    model.add_argument("--bins", type=_integer_from(2, MAX_BINS), metavar="N",
                       help=f"quantile bins per column (default {library.n_bins})")
    model.add_argument("--threads", type=_integer_from(1, MAX_THREADS), metavar="N",
                       help=f"worker threads (default {library.n_threads})")
    model.add_argument("--seed", type=_integer_from(INT32_MIN, INT32_MAX), metavar="N",
                       help=f"seed of every random choice; another seed gives other rows (default "
                       f"{library.random_state})")
    model.add_argument("--bandwidth", type=_bandwidth, metavar="FACTOR",
                       help="factor on each partition's smoothing width when drawing synthetic rows: 1 keeps "
                       "the rule-of-thumb width, 0 adds no kernel noise (default: auto, the same as 1)")
    parent.add_argument("-q", "--quiet", action="store_true", help="print no progress lines on stderr")
    return parent


def _input_options() -> argparse.ArgumentParser:
    parent = _Parser(add_help=False)
    parent.add_argument("input", type=Path, metavar="INPUT",
                        help="a table: CSV with a header (.csv, .csv.gz, .tsv), Parquet (.parquet) or a .npy array")
    data = parent.add_argument_group("input")
    data.add_argument("--columns", type=_column_names, metavar="A,B,...",
                      help="use these columns, in this order (default: every column)")
    data.add_argument("--delimiter", type=_delimiter, metavar="CHAR",
                      help="the character between a CSV file's fields, or 'tab' (default: the one that splits "
                      "the header line most often among , ; tab |)")
    data.add_argument("--missing", choices=MISSING_CHOICES, default="error",
                      help="what to do with rows that have missing cells (empty, NA, NaN): stop with a count "
                      "per column (error, the default), leave those rows out (drop), or keep them (keep): the "
                      "fit uses the complete rows, reduce keeps incomplete rows in their share, and synthetic "
                      "cells go missing at the real rate of their partition")
    kinds = parent.add_argument_group(
        "column kinds", "Text and true/false columns are categorical; a column of whole numbers is categorical "
        f"with at most {frontend.MAX_CATEGORIES} distinct values, integer otherwise; the rest continuous. These "
        "options override that.")
    for kind in frontend.KINDS:
        kinds.add_argument(f"--{kind}", type=_column_names, default=[], metavar="A,B,...",
                           help=f"treat these columns as {kind}")
    data.add_argument("--target", metavar="COLUMN",
                      help="also fit the partitions to this column's values (needs --y-weight above 0)")
    data.add_argument("--y-weight", type=_number, metavar="W",
                      help="above 0, the fit uses --target (default 0)")
    return parent


def _output_options() -> argparse.ArgumentParser:
    parent = _Parser(add_help=False)
    parent.add_argument("-o", "--output", type=Path, required=True, metavar="OUTPUT",
                        help=f"file to write; its ending ({', '.join(FORMATS)}) sets the format")
    parent.add_argument("--variance-weighted", action=argparse.BooleanOptionalAction,
                        default=frontend.VARIANCE_WEIGHTED,
                        help="share the rows among partitions by size and spread, not by size alone (default: "
                        f"{'by size and spread' if frontend.VARIANCE_WEIGHTED else 'by size'}, the user-facing "
                        "choice, which keeps the data's density)")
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
    reduce.add_argument("--method", choices=METHODS, default=frontend.REDUCE_METHOD,
                        help=f"how rows are chosen inside a partition (default %(default)s, the user-facing "
                        f"choice: it keeps the distribution; {frontend.COVERAGE_METHOD} keeps the extremes, picking "
                        "across partitions the row farthest from every pick)")
    output_kind = reduce.add_mutually_exclusive_group()
    output_kind.add_argument("--indices", action="store_true",
                             help="write the chosen rows' numbers (counted from 0, header excluded) instead of "
                             "the rows")
    output_kind.add_argument("--weights", action="store_true",
                             help="add a column \"weight\": how many rows of the table each kept row stands for")
    reduce.set_defaults(run=_reduce)

    for name, run, summary in (("expand", _expand, "write N synthetic rows"),
                               ("augment", _augment, "write the table followed by N synthetic rows")):
        command = commands.add_parser(name, parents=[data, output, model], help=summary,
                                      description=summary[0].upper() + summary[1:] + ".")
        command.add_argument("--n", type=_integer_from(1), required=True, metavar="N",
                             help="number of synthetic rows")
        command.add_argument("--strategy", choices=STRATEGIES, default=frontend.STRATEGY,
                             help="generative model of each partition (default %(default)s, the user-facing "
                             "choice)")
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


def _settings(args: argparse.Namespace) -> dict:
    """The model settings the user gave (names of ``GLEMConfig``); frontend
    fills in the rest."""
    given = {"n_partitions": args.partitions, "min_samples_leaf": args.min_samples_leaf,
             "max_depth": args.max_depth, "n_bins": args.bins, "n_threads": args.threads,
             "random_state": args.seed, "bandwidth": args.bandwidth, "y_weight": getattr(args, "y_weight", None),
             "generation_strategy": getattr(args, "strategy", None)}
    settings = {name: value for name, value in given.items() if value is not None}
    if args.auto_tune or "n_partitions" in settings or "min_samples_leaf" in settings:
        settings["auto_tune"] = args.auto_tune
    return settings


@dataclass
class Prepared:
    """The input as read and as the model sees it."""

    source: Source  # the rows as read; with --missing drop, the complete ones only
    encoded: frontend.Encoded  # every row of source, missing cells filled when kept
    missing: np.ndarray | None  # with --missing keep: rows x columns mask of the missing cells
    y: np.ndarray | None

    @property
    def complete(self) -> np.ndarray | None:
        """Rows the model is fitted on (None: all)."""
        return None if self.missing is None else ~self.missing.any(axis=1)

    def rows(self, indices=None):
        """The rows read at ``indices`` (default: all), whole, with their missing cells."""
        if self.source.data is None:
            return self.encoded.take(indices)
        return self.source.data if indices is None else take_rows(self.source.data, indices)


def _prepare(args: argparse.Namespace, stages: Stages) -> Prepared:
    y_weight = args.y_weight or 0.0
    if args.target is None and y_weight > 0:
        raise UsageError("--y-weight needs --target: the column to fit the partitions to")
    if args.target is not None and y_weight <= 0:
        raise UsageError("--target is ignored unless --y-weight is above 0")
    prepared = stages.run("read", lambda: _read_and_encode(args, stages), lambda ready: _describe_read(ready.source),
                          announce=f"{args.input} ({_size(args.input)})", total=_file_size(args.input))
    release_unused_memory()  # now that the parse's buffers and any table let go are free
    if args.target is None:
        return prepared
    if args.target not in prepared.source.names:
        raise TableError(f"--target {args.target!r} is not among the columns used")
    target = prepared.encoded.values[:, prepared.source.names.index(args.target)]
    return dataclasses.replace(prepared, y=target if prepared.complete is None else target[prepared.complete])


def _read_and_encode(args: argparse.Namespace, stages: Stages) -> Prepared:
    source = read_source(args.input, args.columns, args.delimiter, on_bytes=stages.advance)
    _check_kind_overrides(source, args)
    source, missing = _complete_or_kept(source, args.missing)
    data = source.data if missing is None else filled(source, missing)
    try:
        encoded = frontend.encode(data, categorical=args.categorical, continuous=args.continuous,
                                  integer=args.integer)
    except ValueError as error:
        raise TableError(f"{args.input}: {error}") from None
    if missing is None:
        # The encoding keeps the rows (or all it takes to rebuild them); a
        # second hold on the table as read would double a big file's memory.
        source = dataclasses.replace(source, data=None)
    return Prepared(source, encoded, missing, None)


def _check_kind_overrides(source: Source, args: argparse.Namespace) -> None:
    """Columns named as numbers must hold numbers: point at the first cell that is not one."""
    for name in [*args.continuous, *args.integer]:
        if name not in source.names:
            raise TableError(f"no column named {_quoted(name)} to make a number; the columns of {source.path} "
                             f"are {', '.join(map(_quoted, source.names))}")
        cell = first_non_number(source, name)
        if cell is not None:
            row, text = cell
            raise TableError(f"{source.where(row)}, column {_quoted(name)}: {_quoted(text)} is not a number")


def _complete_or_kept(source: Source, missing_choice: str) -> tuple[Source, np.ndarray | None]:
    """The rows to work on, as --missing says, and the mask of missing cells when they are kept."""
    missing = missing_cells(source)
    incomplete = missing.any(axis=1)
    n_incomplete = int(incomplete.sum())
    if n_incomplete == 0:
        return source, None
    if missing_choice == "error":
        raise TableError(_missing_message(source, missing, n_incomplete))
    n_complete = source.n_rows - n_incomplete
    if n_complete < 2:
        raise TableError(f"{source.path} has {count(n_complete, 'complete row')}; at least 2 are needed")
    if missing_choice == "keep":
        return dataclasses.replace(source, kept_incomplete_rows=n_incomplete), missing
    return dataclasses.replace(source, data=take_rows(source.data, ~incomplete), dropped_rows=n_incomplete), None


def _missing_message(source: Source, missing: np.ndarray, n_incomplete: int) -> str:
    per_column = missing.sum(axis=0)
    columns = [j for j in range(len(source.names)) if per_column[j]]
    row, column = np.argwhere(missing)[0]
    counts = ", ".join(f"{_quoted(source.names[j])} {per_column[j]:,}" for j in columns)
    return (f"missing values in {count(len(columns), 'column')}: {counts} (the first on "
            f"{source.where(int(row))}, column {_quoted(source.names[column])}); --missing drop leaves out "
            f"the {count(n_incomplete, 'incomplete row')}, --missing keep keeps them")


def _describe_read(source: Source) -> str:
    text = (f"{count(source.n_rows, 'row')} x {count(len(source.names), 'column')} from {source.path} "
            f"({_size_text(source.size_bytes)})")
    if source.dropped_rows:
        return text + f"; {count(source.dropped_rows, 'incomplete row')} left out"
    if source.kept_incomplete_rows:
        return text + f"; the fit uses the complete rows, not the {count(source.kept_incomplete_rows, 'incomplete row')}"
    return text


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


def _fit(args: argparse.Namespace, stages: Stages, prepared: Prepared, purpose: str = "reduce") -> GLEM:
    rows = prepared.complete
    n_rows = prepared.source.n_rows if rows is None else int(rows.sum())
    return stages.run("fit", lambda: frontend.fit_model(prepared.encoded, prepared.y, rows=rows, purpose=purpose,
                                                        **_settings(args)),
                      lambda model: _describe_fit(model, prepared.encoded.kinds),
                      announce=f"{count(n_rows, 'row')} x {count(len(prepared.source.names), 'column')}")


def _describe_fit(model: GLEM, kinds: Sequence[str]) -> str:
    columns = ", ".join(f"{kinds.count(kind):,} {kind}" for kind in frontend.KINDS if kind in kinds)
    return f"{count(model.tree_.n_leaves, 'partition')}; columns: {columns}"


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
    prepared = _prepare(args, stages)
    model = _fit(args, stages, prepared)
    chosen, weights = stages.run("reduce", lambda: _chosen_rows(model, prepared, args),
                                 lambda result: _describe_reduction(len(result[0]), prepared.source.n_rows, args))
    if args.indices:
        stages.run("write", lambda: write_row_numbers(args.output, chosen), lambda _: str(args.output))
        return
    rows = prepared.rows(chosen)
    names = prepared.source.names
    if args.weights:
        rows, names = with_column(rows, names, WEIGHT_COLUMN, weights)
    _write(stages, args.output, names, rows)


def _chosen_rows(model: GLEM, prepared: Prepared, args: argparse.Namespace) -> tuple[np.ndarray, np.ndarray]:
    """The rows to keep, as numbers of the rows read, and the number of rows
    each stands for; every row when as many or more are asked for."""
    n_rows = prepared.source.n_rows
    if (args.n is not None and args.n >= n_rows) or args.ratio == 1.0:
        return np.arange(n_rows), np.ones(n_rows)
    complete = prepared.complete
    n_complete = n_rows if complete is None else int(complete.sum())
    n = args.n if args.n is None or complete is None else max(1, round(args.n * n_complete / n_rows))
    options = dict(n=n, ratio=args.ratio, method=args.method, variance_weighted=args.variance_weighted)
    if args.weights:
        indices, weights = frontend.select_rows(model, **options, with_weights=True)
    else:
        indices, weights = frontend.select_rows(model, **options), np.ones(0)
    indices = np.asarray(indices, dtype=np.intp)
    weights = np.asarray(weights, dtype=np.float64)
    if complete is None:
        return indices, weights
    # The model knows the complete rows only; the incomplete ones get their
    # share of the subset as a uniform random sample.
    incomplete = np.flatnonzero(~complete)
    share = args.n - n if args.n is not None else round(len(indices) * len(incomplete) / n_complete)
    share = min(max(share, 0), len(incomplete))
    rng = np.random.default_rng(model.config_.random_state)
    extra = np.sort(rng.choice(incomplete, share, replace=False))
    chosen = np.concatenate([np.flatnonzero(complete)[indices], extra])
    extra_weights = np.full(share, len(incomplete) / share) if share else np.zeros(0)
    return chosen, np.concatenate([weights, extra_weights]) if args.weights else weights


def _describe_reduction(n_chosen: int, n_rows: int, args: argparse.Namespace) -> str:
    if n_chosen == n_rows:
        asked = f" (--n {args.n:,} asked for {'more' if args.n > n_rows else 'all'})" if args.n else ""
        return f"{count(n_chosen, 'row')}: the whole table was kept{asked}"
    return f"{count(n_chosen, 'row')} chosen by {args.method}"


def _synthetic(args: argparse.Namespace, stages: Stages, prepared: Prepared, model: GLEM):
    """``args.n`` synthetic rows decoded into the input's kind of table; with
    kept missing cells, cells of each column go missing at the real rate of
    the row's partition."""
    training = prepared.encoded.values if prepared.complete is None else prepared.encoded.values[prepared.complete]
    values = frontend.draw(model, training, args.n, args.variance_weighted)
    rows = prepared.encoded.decode(values)
    if prepared.missing is None:
        return rows
    rates = missing_rates(model.apply(prepared.encoded.values), prepared.missing)
    mask = missing_like(model.apply(values), rates, np.random.default_rng(model.config_.random_state))
    return with_missing(rows, mask)


def _expand(args: argparse.Namespace, stages: Stages) -> None:
    _check_output(args)
    prepared = _prepare(args, stages)
    model = _fit(args, stages, prepared, purpose="expand")
    rows = stages.run("expand", lambda: _synthetic(args, stages, prepared, model),
                      lambda S: f"{count(args.n, 'synthetic row')} by {args.strategy}")
    _write(stages, args.output, prepared.source.names, rows)


def _augment(args: argparse.Namespace, stages: Stages) -> None:
    _check_output(args)
    prepared = _prepare(args, stages)
    model = _fit(args, stages, prepared, purpose="expand")
    rows = stages.run("augment", lambda: concatenated(prepared.rows(), _synthetic(args, stages, prepared, model)),
                      lambda _: f"{count(prepared.source.n_rows, 'row')} + {count(args.n, 'synthetic row')} "
                      f"by {args.strategy}")
    _write(stages, args.output, prepared.source.names, rows)


def _partitions(args: argparse.Namespace, stages: Stages) -> None:
    prepared = _prepare(args, stages)
    model = _fit(args, stages, prepared)
    names = prepared.source.names
    n_rows = len(model.partition_ids_)
    single = ("; the fit found no split worth making, so every row is in one partition (--partitions and "
              "--min-samples-leaf set the tree's shape)") if model.tree_.n_leaves == 1 and args.partitions != 1 else ""
    print(f"{count(model.tree_.n_leaves, 'partition')} of {count(n_rows, 'row')}{single}")
    print(f"{'id':>6} {'size':>9} {'mean |z|':>10} {'variance':>10}")
    for partition in model.get_partitions():
        print(f"{partition.id:>6} {partition.size:>9,} {partition.mean_abs_z:>10.4f} {partition.variance:>10.4f}")
    print("\nfeature importances")
    importances = model.tree_.feature_importances_
    width = max(map(len, names))
    for column in sorted(range(len(names)), key=lambda j: -importances[j]):
        print(f"  {names[column]:<{width}}  {importances[column]:.4f}")


def _demo(args: argparse.Namespace, stages: Stages) -> None:
    # Imported here: the demo pulls in the data set's package and matplotlib,
    # which the other commands never need.
    from .demo import run_demo

    # Only the settings the user gave: the rest are the demo's user-facing defaults.
    run_demo(_settings(args), stages, rows=args.rows, plot_path=args.plot)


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
    except (TableError, ValueError) as error:  # the library's ValueError names the setting or data it refuses
        print(f"glem {args.command}: error: {error}", file=sys.stderr)
        return EXIT_FAILURE
    except MemoryError:
        print(f"glem {args.command}: error: not enough memory", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The output's reader left early (`glem partitions data.csv | head`): not
        # a fault, and the rest still buffered must not fail again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    return 0
