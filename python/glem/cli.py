"""The ``glem`` command: reduce a table to representative rows, expand or augment
it with synthetic rows, list its partitions, or run the demo on a real data set.

Tables are CSV (also gzipped), TSV or Parquet files, or .npy arrays. Every check on the user's input
happens here, before the model is fitted, so that a mistake costs one line on
stderr and a non-zero exit status instead of a traceback or a half-written file.
"""

import argparse
import codecs
import contextlib
import dataclasses
import itertools
import os
import signal
import stat
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TypeVar

import numpy as np

from . import GENERATION_STRATEGIES, GLEM, REDUCTION_METHODS, GLEMConfig, __version__, frontend
from .progress import Stages, count
from .relations import parse_relation
from .report import add_report_command
from .reading import (
    PEAK_PER_TABLE_BYTE,
    SYNTHESIS_PEAK_PER_TABLE_BYTE,
    memory_budget,
    read_source,
    with_dates_read,
    with_decimal_commas_found,
    with_decimal_commas_read,
)
from .tables import (
    FORMATS,
    Source,
    TableError,
    first_non_number,
    missing_cells,
    TEXT_FORMATS,
    is_standard_stream,
    release_unused_memory,
    rows_as_read,
    shown_input,
    shown_output,
    with_column,
)
from .writing import check_output_path, output_format, write_blocks, write_row_numbers, write_table
from .written_forms import in_written_form

# The options' names as the library spells them, without their aliases.
METHODS = tuple(dict.fromkeys(name for name in (frontend.REDUCE_METHOD, *REDUCTION_METHODS) if name.islower()))
STRATEGIES = tuple(name for name in GENERATION_STRATEGIES if name.islower())

# Bin codes are single bytes, so more than 256 bins per column cannot be coded.
MAX_BINS = 256
# Each worker is an operating-system thread: a typo such as 4000 instead of 4
# should be refused, not exhaust the process table.
MAX_THREADS = 256
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# The names --format and --output-format take: the formats, without their dot.
FORMAT_NAMES = tuple(fmt.removeprefix(".") for fmt in FORMATS)

# The column that --weights adds to a subset.
WEIGHT_COLUMN = "weight"

EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141  # as a shell reports a command whose reader left: 128 + SIGPIPE
EXIT_TERMINATED = 128 + signal.SIGTERM
# The columns a message names when no row is complete: enough to see which
# to leave out, few enough for one line.
MOST_MISSING_SHOWN = 3
# Memory a synthetic cell takes at least while it is drawn, decoded and
# written: 20 to 22 bytes for columns of numbers (1 to 3 million rows of 3
# and of 8 columns to CSV), 47 for a table with text and dates. Rows that
# would need more than the memory available at once (a block of them, or
# all of them where the output is put together whole) are refused before
# the fit.
SYNTHETIC_CELL_BYTES = 20

class UsageError(Exception):
    """Options that cannot go together; found only once the command runs."""


class Terminated(BaseException):
    """SIGTERM, raised in the main thread as Ctrl-C raises KeyboardInterrupt, so
    that whatever cleans up on the way out (a half-written output's temporary
    file) runs for a stop by a job scheduler or `kill` too."""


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


def _encoding(text: str) -> str:
    try:
        codecs.lookup(text)
    except LookupError:
        raise argparse.ArgumentTypeError(f"unknown encoding {text!r}") from None
    return text


def _bandwidth(text: str) -> str:
    if text == "auto":
        return text
    factor = _number(text)
    if factor < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, or auto, got {text}")
    return repr(factor)


def _condition(text: str) -> tuple[str, str]:
    name, equals, value = text.partition("=")
    if not equals or not name:
        raise argparse.ArgumentTypeError(f"expected COLUMN=VALUE, got {text!r}")
    return name, value


def _relation(text: str):
    try:
        return parse_relation(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _relation_options(command: argparse.ArgumentParser) -> None:
    command.add_argument("--relation", action="append", type=_relation, default=[], metavar="RELATION",
                         help="an exact relation synthetic rows keep: 'A -> B' (A determines B; 'A, B -> C': "
                         "together), 'A == 0 <-> B == 0' (B is zero exactly when A is), 'C = A + B' (also "
                         "'C = 2 * A - B / 12 + 1'), 'C = A * B', 'A = C / B', 'A <= B' (also 'A + B <= C'), "
                         "'C = A + \" \" + B' (texts joined; also by -, _, / or \"\"), "
                         "'A == \"x\" -> B == 0' (B is 0 where A is x; also 'A in (\"x\", \"y\") -> B == 0'), "
                         "'D <= days_in_month(Y, M)' or 'M = month(T)'; refused where the table's rows break it; "
                         "repeatable")
    command.add_argument("--detect-relations", action=argparse.BooleanOptionalAction,
                         default=frontend.DETECT_RELATIONS,
                         help="look for such relations in the table and keep them too (default: look)")


def _column_names(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"expected column names separated by commas, got {text!r}")
    repeated = next((name for i, name in enumerate(names) if name in names[:i]), None)
    if repeated is not None:
        # The table would get two columns of one name, which no reader can tell apart.
        raise argparse.ArgumentTypeError(f"column {_quoted(repeated)} is named twice")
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
                       help=f"worker threads (default {library.n_threads}, or the CPUs the process may use when "
                       "fewer)")
    model.add_argument("--seed", type=_integer_from(INT32_MIN, INT32_MAX), default=frontend.SEED, metavar="N",
                       help="seed of every random choice: the same seed gives the same rows, another seed other "
                       "rows (default %(default)s)")
    model.add_argument("--bandwidth", type=_bandwidth, metavar="FACTOR",
                       help="factor on each partition's smoothing width when drawing synthetic rows: 1 keeps "
                       "the rule-of-thumb width, 0 adds no kernel noise (default: auto, the same as 1)")
    parent.add_argument("-q", "--quiet", action="store_true", help="print no progress lines on stderr")
    return parent


def _input_options() -> argparse.ArgumentParser:
    parent = _Parser(add_help=False)
    parent.add_argument("input", type=Path, metavar="INPUT",
                        help="a table: CSV with a header (.csv, .csv.gz, .tsv), Parquet (.parquet) or a .npy array; "
                        "- reads standard input")
    data = parent.add_argument_group("input")
    data.add_argument("--format", choices=FORMAT_NAMES, metavar="{" + ",".join(FORMAT_NAMES) + "}",
                      help="the input's format (default: the one its ending names; csv when it names none, "
                      "as for standard input)")
    data.add_argument("--columns", type=_column_names, metavar="A,B,...",
                      help="use these columns, in this order (default: every column)")
    data.add_argument("--delimiter", type=_delimiter, metavar="CHAR",
                      help="the character between a CSV file's fields, or 'tab' (default: the one that splits "
                      "the header line most often among , ; tab |)")
    data.add_argument("--encoding", type=_encoding, default="utf-8", metavar="NAME",
                      help="the encoding of a CSV file's text, such as latin-1 or cp1252 (default: utf-8, "
                      "with or without a byte-order mark)")
    data.add_argument("--missing", choices=frontend.MISSING_POLICIES, default=frontend.MISSING,
                      help="what to do with rows that have missing cells (empty, NA, NaN): stop with a count "
                      f"per column (error, the default), leave those rows out (drop), or keep them (keep): every "
                      "row takes part in the fit, each missing cell filled with a present value of its row's "
                      "partition, and which cells are missing is modelled with the rest, so synthetic cells go "
                      "missing at the data's rate and in its places")
    data.add_argument("--datetime-format", metavar="FORMAT", type=frontend.datetime_format_argument,
                      help=frontend.DATETIME_FORMAT_HELP)
    kinds = parent.add_argument_group(
        "column kinds", "Columns that name or describe their rows one by one are identifiers, left out of the "
        "fit: text with at least 95% distinct values, long free text, people's names (first_name, last_name...) "
        "with 50 or more distinct values, columns named like keys (id, *_id, key, rownames, index) with half their "
        "values distinct, and row numbers. Otherwise ISO dates and times are datetime; text and true/false "
        "columns are categorical; a column of whole numbers is categorical with at most "
        f"{frontend.MAX_CATEGORIES} distinct values, integer otherwise; the rest continuous. These options "
        "override that.")
    for kind in frontend.KINDS:
        kinds.add_argument(f"--{kind}", type=_column_names, default=[], metavar="A,B,...",
                           help=f"treat these columns as {kind}")
    data.add_argument("--target", metavar="COLUMN",
                      help="the column a model will predict: expand and augment draw it given the other columns "
                      "(needs scikit-learn); reduce keeps rows for a model of it, class by class (rare classes "
                      f"more than their share, each at least {frontend.TARGET_CLASS_FLOOR} rows) or band by band "
                      "of its values; with --y-weight above 0 the partitions follow it too (partitions needs "
                      f"that; reduce uses {frontend.TARGET_Y_WEIGHT:g} unless told)")
    data.add_argument("--y-weight", type=_number, metavar="W",
                      help="above 0, the partitions follow --target as well as the columns (default 0)")
    return parent


def _output_options() -> argparse.ArgumentParser:
    parent = _Parser(add_help=False)
    parent.add_argument("-o", "--output", type=Path, required=True, metavar="OUTPUT",
                        help=f"file to write, or - for standard output; its ending ({', '.join(FORMATS)}) sets "
                        "the format")
    parent.add_argument("--output-format", choices=FORMAT_NAMES, metavar="{" + ",".join(FORMAT_NAMES) + "}",
                        help="the output's format (default: the one its ending names; csv for standard output)")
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
                             help="how synthetic rows are drawn (default %(default)s, the user-facing choice): "
                             "conditional_trees draws each column from a tree over the columns before it, "
                             "keeping what depends on several columns at once (labels beside numbers, a value "
                             "fixed by two others) and drawing a --target given every other column, for most "
                             "tables; copula keeps each partition's marginals and correlations, for tables of "
                             "mostly continuous columns whose dependence is correlation")
        command.add_argument("--rounding", action=argparse.BooleanOptionalAction, default=frontend.ROUNDING,
                             help="round synthetic numbers to the decimals their column is recorded to, or to its "
                             "tens, hundreds... for whole numbers recorded so (default: round)")
        command.add_argument("--given", action="append", type=_condition, default=[], metavar="COLUMN=VALUE",
                             help="draw only rows with this value in COLUMN, from the rows that have it; repeat "
                             "for more values of a column (any of them) or more columns (all of them)")
        _relation_options(command)
        command.set_defaults(run=run)

    partitions = commands.add_parser("partitions", parents=[data, model], help="list the partitions",
                                     description="Print the partitions (id, size, mean |z|, variance) and the "
                                     "tree's feature importances by column.")
    _relation_options(partitions)
    partitions.set_defaults(run=_partitions)

    demo = commands.add_parser("demo", parents=[model], help="run the whole job on a real data set",
                               description="Fit the Statlog Shuttle sensor readings that ship with the river "
                               "package, reduce them to 10%, expand them by their size and report how "
                               "faithful both results are.")
    demo.add_argument("--rows", type=_integer_from(2), metavar="N",
                      help="use a uniform random sample of N rows of the data set (default: every row)")
    demo.add_argument("--plot", type=Path, default=Path("glem-demo.png"), metavar="PNG",
                      help="where to draw the picture (default %(default)s)")
    demo.set_defaults(run=_demo)
    add_report_command(commands, [])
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

    source: Source
    encoded: frontend.Encoded  # with --missing drop, of the complete rows only
    y: np.ndarray | None

    @property
    def n_rows(self) -> int:
        """Rows the model is fitted on."""
        return len(self.encoded.values)

    def rows(self, indices=None):
        """The rows of the model at ``indices`` (default: all), whole, as read."""
        return self.encoded.take(indices)


def _prepare(args: argparse.Namespace, stages: Stages) -> Prepared:
    if args.run is _reduce and args.target is not None and args.y_weight is None:
        args.y_weight = frontend.TARGET_Y_WEIGHT
    y_weight = args.y_weight or 0.0
    if args.target is None and y_weight > 0:
        raise UsageError("--y-weight needs --target: the column to fit the partitions to")
    if args.target is not None and y_weight <= 0 and args.run not in (_expand, _augment):
        raise UsageError("--target is ignored unless --y-weight is above 0")
    prepared = stages.run("read", _stoppable(lambda: _read_and_encode(args, stages)), _describe_read,
                          announce=f"{shown_input(args.input)} ({_size(args.input)})", total=_file_size(args.input))
    release_unused_memory()  # now that the parse's buffers and any table let go are free
    for note in prepared.source.notes:
        stages.note(note)
    if args.target is None or y_weight <= 0:
        return prepared
    try:
        target = prepared.encoded.feature_column(args.target)
    except ValueError as error:
        if args.target in prepared.encoded.columns:  # an identifier, which says so
            raise TableError(f"--target: {error}") from None
        raise TableError(f"--target {args.target!r} is not among the feature columns used") from None
    return dataclasses.replace(prepared, y=target)


def _read_and_encode(args: argparse.Namespace, stages: Stages) -> Prepared:
    # Drawing rows holds the synthesis's models beside the fitted one.
    peak = SYNTHESIS_PEAK_PER_TABLE_BYTE if args.run in (_expand, _augment) else PEAK_PER_TABLE_BYTE
    source = read_source(args.input, args.columns, args.delimiter, on_bytes=stages.advance, encoding=args.encoding,
                         fmt=_format(args.format), peak_per_table_byte=peak)
    source = with_decimal_commas_found(_check_kind_overrides(source, args), [*args.categorical, *args.identifier])
    if args.datetime_format is not None:
        source = with_dates_read(source, args.datetime_format)
    overrides = {kind: getattr(args, kind) for kind in frontend.KINDS}
    try:
        encoded = frontend.encode(source.data, missing=args.missing, rounding=getattr(args, "rounding", True),
                                  random_state=args.seed, datetime_format=args.datetime_format, **overrides)
    except frontend.MissingValuesError as error:
        raise TableError(_missing_message(source, error)) from None
    except ValueError as error:
        # The notes on the input often say why: a wrong delimiter makes one column of text.
        for note in source.notes:
            stages.note(note)
        raise TableError(f"{source.path}: {error}") from None
    if encoded.rows is not None and len(encoded.rows) < 2:
        raise TableError(_too_few_complete_rows_message(source, len(encoded.rows)))
    if encoded.data is source.data:
        # Before the fit, while the table is all that is held: its numbers
        # and the model's rows become one copy.
        encoded.hold_once()
        source = dataclasses.replace(source, data=encoded.data)
    if encoded.data is None and not source.cells:
        # The encoding keeps all it takes to rebuild the rows, and every cell
        # writes back as it was read: a second hold on the table as read
        # would double a big file's memory.
        source = dataclasses.replace(source, data=None)
    return Prepared(source, encoded, None)


def _check_kind_overrides(source: Source, args: argparse.Namespace) -> Source:
    """Columns named as numbers must hold numbers: point at the first cell
    that is not one. Numbers written with a decimal comma are read as such
    here, where the user has said the column is one of numbers."""
    for name in [*args.continuous, *args.integer]:
        if name not in source.names:
            raise TableError(f"no column named {_quoted(name)} to make a number; the columns of {source.path} "
                             f"are {', '.join(map(_quoted, source.names))}")
        source = with_decimal_commas_read(source, name)
        cell = first_non_number(source, name)
        if cell is not None:
            row, text = cell
            raise TableError(f"{source.where(row)}, column {_quoted(name)}: {_quoted(text)} is not a number")
    return source


def _missing_message(source: Source, error: frontend.MissingValuesError) -> str:
    counts = ", ".join(f"{_quoted(name)} {n:,}" for name, n in error.counts.items())
    return (f"missing values in {count(len(error.counts), 'column')}: {counts} (the first on "
            f"{source.where(error.first_row)}, column {_quoted(error.first_column)}); --missing drop leaves out "
            f"the {count(error.n_incomplete, 'incomplete row')}, --missing keep keeps them")


def _too_few_complete_rows_message(source: Source, n_complete: int) -> str:
    """Under --missing drop with next to nothing left: the columns to blame,
    the most often missing first, and the two ways out."""
    per_column = missing_cells(source).sum(axis=0)
    worst = sorted(np.flatnonzero(per_column), key=lambda j: -per_column[j])[:MOST_MISSING_SHOWN]
    counts = ", ".join(f"{_quoted(source.names[j])} {int(per_column[j]):,}" for j in worst)
    return (f"{source.path} has {count(n_complete, 'complete row')}; at least 2 are needed. Missing most often "
            f"(of {count(source.n_rows, 'row')}): {counts}; --columns without them leaves them out, --missing keep "
            "keeps the incomplete rows")


def _describe_read(prepared: Prepared) -> str:
    source, encoded = prepared.source, prepared.encoded
    text = (f"{count(source.n_rows, 'row')} x {count(len(source.names), 'column')} from {source.path} "
            f"({_size_text(source.size_bytes)})")
    if encoded.rows is not None:
        text += f"; {count(source.n_rows - len(encoded.rows), 'incomplete row')} left out"
    elif encoded.missing is not None:
        n_incomplete = int(encoded.missing.any(axis=1).sum())
        text += f"; {count(n_incomplete, 'incomplete row')} kept, their missing cells modelled"
    identifiers = _identifier_columns(encoded)
    if identifiers:
        text += (f"; left out of the fit as identifiers: {', '.join(map(_quoted, identifiers))} (reduce keeps "
                 "them, expand writes fresh values of the same form; --categorical and the other kind options "
                 "override)")
    return text


def _identifier_columns(encoded: frontend.Encoded) -> list[str]:
    return [name for name, kind in zip(encoded.columns, encoded.kinds) if kind == "identifier"]


def _file_size(path: Path) -> int | None:
    """The size of a regular file; None for a pipe or standard input, whose
    size is known only once read."""
    if is_standard_stream(path):
        return None
    try:
        status = path.stat()
    except OSError:
        return None
    return status.st_size if stat.S_ISREG(status.st_mode) else None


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
    return stages.run("fit", _stoppable(lambda: frontend.fit_model(prepared.encoded, prepared.y, purpose=purpose,
                                                                   **_settings(args))),
                      lambda model: _describe_fit(model, prepared.encoded.kinds),
                      announce=f"{count(prepared.n_rows, 'row')} x {count(len(prepared.source.names), 'column')}")


def _describe_fit(model: GLEM, kinds: Sequence[str]) -> str:
    columns = ", ".join(f"{kinds.count(kind):,} {kind}" for kind in frontend.KINDS if kind in kinds)
    return f"{count(model.tree_.n_leaves, 'partition')}; columns: {columns}"


def _format(name: str | None) -> str | None:
    """The format a --format or --output-format name stands for, as tables spells it."""
    return None if name is None else f".{name}"


def _write(stages: Stages, args: argparse.Namespace, prepared: Prepared, names, data) -> None:
    path = args.output
    n_rows = len(data) if isinstance(data, np.ndarray) else data.num_rows
    stages.run("write", lambda: write_table(path, names, data, on_rows=stages.advance,
                                            fmt=_format(args.output_format), like=prepared.source),
               lambda _: str(shown_output(path)), announce=f"{count(n_rows, 'row')} to {shown_output(path)}",
               total=n_rows, unit=" rows")


def _check_output(args: argparse.Namespace) -> None:
    check_output_path(args.output, _format(args.output_format))
    if is_standard_stream(args.output) or is_standard_stream(args.input):
        return
    if args.output.exists() and args.input.exists() and os.path.samefile(args.output, args.input):
        raise UsageError(f"-o names the input file {args.input}; write the result to another file")


def _reduce(args: argparse.Namespace, stages: Stages) -> None:
    _check_output(args)
    prepared = _prepare(args, stages)
    model = _fit(args, stages, prepared)
    chosen, weights = stages.run("reduce", _stoppable(lambda: _chosen_rows(model, prepared, args)),
                                 lambda result: _describe_reduction(len(result[0]), prepared.n_rows, args))
    if args.indices:
        stages.run("write", lambda: write_row_numbers(args.output, prepared.encoded.row_numbers(chosen),
                                                      _format(args.output_format)),
                   lambda _: str(shown_output(args.output)))
        return
    rows = _rows_as_read(prepared, chosen, output_format(args.output, _format(args.output_format)))
    names = prepared.source.names
    if args.weights:
        rows, names = with_column(rows, names, WEIGHT_COLUMN, weights)
    _write(stages, args, prepared, names, rows)


def _rows_as_read(prepared: Prepared, chosen: np.ndarray, fmt: str | None):
    """The chosen rows as the input held them; to a CSV file, every cell as its text was."""
    if prepared.source.cells and fmt in TEXT_FORMATS:
        return rows_as_read(prepared.source, prepared.encoded.row_numbers(chosen))
    return prepared.rows(chosen)


def _chosen_rows(model: GLEM, prepared: Prepared, args: argparse.Namespace) -> tuple[np.ndarray, np.ndarray]:
    """The rows to keep, as rows of the model in file order, and the number of
    rows each stands for; every row when as many or more are asked for."""
    n_rows = prepared.n_rows
    if (args.n is not None and args.n >= n_rows) or args.ratio == 1.0:
        return np.arange(n_rows), np.ones(n_rows)
    if args.target is not None:
        indices, weights = frontend.select_for_target(
            model, prepared.y, frontend.holds_classes(prepared.encoded, args.target), args.n, args.ratio,
            method=args.method)
        order = np.argsort(indices, kind="stable")
        return indices[order], weights[order]
    options = dict(n=args.n, ratio=args.ratio, method=args.method, variance_weighted=args.variance_weighted)
    if args.weights:
        indices, weights = frontend.select_rows(model, **options, with_weights=True)
    else:
        indices, weights = frontend.select_rows(model, **options), np.ones(0)
    indices = np.asarray(indices, dtype=np.intp)
    order = np.argsort(indices, kind="stable")
    weights = np.asarray(weights, dtype=np.float64)
    return indices[order], weights[order] if args.weights else weights


def _describe_reduction(n_chosen: int, n_rows: int, args: argparse.Namespace) -> str:
    if n_chosen == n_rows:
        asked = f" (--n {args.n:,} asked for {'more' if args.n > n_rows else 'all'})" if args.n else ""
        return f"{count(n_chosen, 'row')}: the whole table was kept{asked}"
    return f"{count(n_chosen, 'row')} chosen by {args.method}"


def _asked(args: argparse.Namespace) -> frontend.Asked:
    given: dict[str, list[str]] = {}
    for name, value in getattr(args, "given", []):
        given.setdefault(name, []).append(value)
    return frontend.Asked(args.target, given, tuple(args.relation), args.detect_relations)


def _fit_synthesis(args: argparse.Namespace, stages: Stages, prepared: Prepared) -> frontend.Synthesis:
    def fit():
        try:
            return frontend.fit_synthesis(prepared.encoded, _settings(args), _asked(args), prepared.y)
        except ValueError as error:
            raise TableError(str(error)) from None

    return stages.run("fit", _stoppable(fit),
                      lambda synthesis: _describe_fit(synthesis.model, prepared.encoded.kinds),
                      announce=f"{count(prepared.n_rows, 'row')} x {count(len(prepared.source.names), 'column')}")


def _synthetic(args: argparse.Namespace, prepared: Prepared, synthesis: frontend.Synthesis) -> Iterator:
    """``args.n`` synthetic rows a block at a time, decoded into the input's
    kind of table; to a CSV file, written in the form of the input's cells."""
    decode = prepared.encoded.block_decoder()
    as_text = _output_format(args) in TEXT_FORMATS
    for block in synthesis.draw_blocks(prepared.encoded, args.n, args.variance_weighted):
        rows = decode(block)
        yield in_written_form(prepared.source, rows) if as_text else rows


def _output_format(args: argparse.Namespace) -> str | None:
    return output_format(args.output, _format(args.output_format))


def _real(args: argparse.Namespace, prepared: Prepared) -> Iterator:
    """The rows of the model a block at a time; to a CSV file, every cell as
    its text was, as ``reduce`` writes them."""
    for start in range(0, prepared.n_rows, frontend.DRAW_BLOCK_ROWS):
        rows = np.arange(start, min(start + frontend.DRAW_BLOCK_ROWS, prepared.n_rows))
        yield _rows_as_read(prepared, rows, _output_format(args))


class _Timed:
    """The items of ``blocks``, with the time spent making them."""

    def __init__(self, blocks: Iterable):
        self._blocks, self.seconds = iter(blocks), 0.0

    def __iter__(self):
        return self

    def __next__(self):
        start = time.perf_counter()
        try:
            return next(self._blocks)
        finally:
            self.seconds += time.perf_counter() - start


def _make_and_write(stages: Stages, args: argparse.Namespace, prepared: Prepared, name: str, blocks: Iterable,
                    n_rows: int, made: str) -> None:
    """Rows made a block at a time and written as they come, in one stage
    whose line says how long the making and the writing took: memory holds
    one block whatever the rows asked for."""
    path, timed = args.output, _Timed(blocks)
    stages.run(name, lambda: write_blocks(path, prepared.source.names, timed, on_rows=stages.advance,
                                          fmt=_format(args.output_format), like=prepared.source),
               lambda _: f"{made} to {shown_output(path)} (made in {timed.seconds:.2f} s, written in "
               f"{stages.seconds[name] - timed.seconds:.2f} s)",
               announce=f"{count(n_rows, 'row')} to {shown_output(path)}", total=n_rows, unit=" rows")


def _check_memory(args: argparse.Namespace, prepared: Prepared) -> None:
    """Refuses ``--n`` synthetic rows that could not be held in the memory
    available. Rows are drawn and written a block at a time, but a .npy
    file, whose header gives its shape, and Parquet on standard output are
    put together whole first."""
    n_columns = len(prepared.source.names)
    whole = _output_format(args) == ".npy" or (_output_format(args) == ".parquet" and is_standard_stream(args.output))
    held = args.n if whole else min(args.n, frontend.DRAW_BLOCK_ROWS)
    needed, available = held * n_columns * SYNTHETIC_CELL_BYTES, memory_budget()
    if available is not None and needed > available:
        raise TableError(f"--n {args.n:,} synthetic rows of {count(n_columns, 'column')} need at least "
                         f"{_size_text(needed)} of memory, and {_size_text(available)} are available; ask for "
                         "fewer rows (runs with other --seed values draw other rows)")


def _expand(args: argparse.Namespace, stages: Stages) -> None:
    _check_output(args)
    prepared = _prepare(args, stages)
    _check_memory(args, prepared)
    synthesis = _fit_synthesis(args, stages, prepared)
    _make_and_write(stages, args, prepared, "expand", _synthetic(args, prepared, synthesis), args.n,
                    f"{count(args.n, 'synthetic row')} by {args.strategy}")


def _augment(args: argparse.Namespace, stages: Stages) -> None:
    _check_output(args)
    prepared = _prepare(args, stages)
    _check_memory(args, prepared)
    synthesis = _fit_synthesis(args, stages, prepared)
    _make_and_write(stages, args, prepared, "augment",
                    itertools.chain(_real(args, prepared), _synthetic(args, prepared, synthesis)),
                    prepared.n_rows + args.n,
                    f"{count(prepared.n_rows, 'row')} + {count(args.n, 'synthetic row')} by {args.strategy}")


def _partitions(args: argparse.Namespace, stages: Stages) -> None:
    prepared = _prepare(args, stages)
    model = _fit(args, stages, prepared)
    names = [str(name) for name in prepared.encoded.feature_names]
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
    kept = _relations_kept(args, prepared.encoded)
    if kept:
        print("\nexact relations, kept in synthetic rows\n" + "".join(f"  {relation}\n" for relation in kept), end="")
    identifiers = _identifier_columns(prepared.encoded)
    if identifiers:
        print(f"\nidentifiers, left out of the fit\n" + "".join(f"  {name}\n" for name in identifiers), end="")


def _relations_kept(args: argparse.Namespace, encoded: frontend.Encoded) -> list:
    try:
        kept = frontend.kept_relations(encoded, frontend.Asked(relations=tuple(args.relation),
                                                               detect_relations=args.detect_relations))
    except ValueError as error:
        raise TableError(str(error)) from None
    return kept.relations if kept else []


def _demo(args: argparse.Namespace, stages: Stages) -> None:
    # Imported here: the demo pulls in the data set's package and matplotlib,
    # which the other commands never need.
    from .demo import run_demo

    # Only the settings the user gave: the rest are the demo's user-facing defaults.
    run_demo(_settings(args), stages, rows=args.rows, plot_path=args.plot)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line ``argv`` (default: the process's) and return the exit status."""
    code = _run(argv)
    if _ABANDONED.is_set():
        # A stage stopped by a signal still runs in the library: the process
        # ends now, as interpreter shutdown would tear down what it uses.
        with contextlib.suppress(OSError, ValueError):
            sys.stdout.flush()
            sys.stderr.flush()
        os._exit(code)
    return code


def _run(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as leaving:  # --help, --version and usage errors
        return leaving.code if isinstance(leaving.code, int) else EXIT_USAGE
    restore = _terminate_by_exception()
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
    except Terminated:
        return EXIT_TERMINATED
    except BrokenPipeError:
        # The output's reader left early (`glem partitions data.csv | head`): not
        # a fault, and the rest still buffered must not fail again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    finally:
        restore()
    return 0


# Set once a stage is left running because a signal stopped the command.
_ABANDONED = threading.Event()
# How often the main thread looks up from a stage's work for a signal.
SIGNAL_POLL_SECONDS = 0.1

T = TypeVar("T")


def _stoppable(work: Callable[[], T]) -> Callable[[], T]:
    """``work`` run on a thread of its own while the main thread waits for
    it, so that Ctrl-C and SIGTERM stop the command within a moment even in
    the middle of a library call: such a call releases the interpreter but
    returns only once done, and Python handles signals on the main thread
    between its own steps. A stage that writes no output is safe to leave
    behind; writing is never run so, and cleans up after itself."""

    def stoppable() -> T:
        outcome: dict = {}

        def run() -> None:
            try:
                outcome["result"] = work()
            except BaseException as error:  # handed to the main thread, which reports it
                outcome["error"] = error

        worker = threading.Thread(target=run, name="glem-stage", daemon=True)
        worker.start()
        try:
            while worker.is_alive():
                worker.join(SIGNAL_POLL_SECONDS)
        except BaseException:
            _ABANDONED.set()
            raise
        if "error" in outcome:
            raise outcome["error"]
        return outcome["result"]

    return stoppable


def _terminate_by_exception() -> Callable[[], None]:
    """Have SIGTERM raise ``Terminated`` until the returned function is called.
    Only the main thread may set a signal's handler; elsewhere SIGTERM keeps
    its own."""
    def terminate(signum, frame):
        # Once is enough: a second SIGTERM must not cut the cleanup short.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        raise Terminated

    try:
        previous = signal.signal(signal.SIGTERM, terminate)
    except ValueError:  # not the main thread
        return lambda: None
    return lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)
