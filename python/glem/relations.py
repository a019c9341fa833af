"""Exact relations between the columns of a table, found and kept in synthetic rows.

A model that draws each partition's columns from their marginals and
correlations keeps a table's trends but not its exact structure: a store's
number that follows from its id, an amount that is zero exactly when a count
is, a total that is the sum of its parts. Those hold in every real row, and a
synthetic row that breaks one is told from a real row at a glance. These
kinds of relation are found (``find_relations``) and kept (``KeptRelations``):

``"a -> b"``
    ``a`` determines ``b``: rows with the same ``a`` have the same ``b``
    (one-to-one or many-to-one, between categorical or integer columns).
    Synthetic rows take ``b`` from the value of ``a`` they were drawn with.
``"a == 0 <-> b == 0"``
    ``b`` is zero exactly when ``a`` is. Synthetic rows get a zero ``b``
    where ``a`` is zero, and a non-zero one drawn from the column elsewhere.
``"c = a + b"``
    ``c`` is the sum of two or more other columns, computed from them.
``"c = a * b"``
    ``c`` is the product of two or more other columns (an amount of a price
    and a quantity), computed from them and rounded to ``c``'s decimals.
``"a = c / b"``
    ``a`` is the ratio of two other columns (a unit price of an amount and a
    quantity), computed from them and rounded to ``a``'s decimals.
``"m = month(t)"``
    ``m`` is a calendar part (year, month, day, hour, weekday from Monday 0,
    isoweekday from Monday 1) of the dates and times of ``t``, taken from them;
    ``"d = date(t)"``: ``d``, a column of whole days, is the date of ``t``.

A sum, product or ratio also holds in a table with missing cells when it
holds wherever its cells are present and its result is missing exactly where
a source is; synthetic rows then miss the result where they miss a source.

Each relation makes one column, the one written last, follow others; a column
follows at most one relation and the relations are applied in an order where
every column a relation reads is final. Callers may declare relations in the
same text (``parse_relation``); declared ones come first.
"""

from __future__ import annotations

import itertools
import re
from dataclasses import dataclass

import numpy as np

from .encoding import CALENDAR_PARTS, Encoded, nearest_positions

__all__ = ["RELATION_KINDS", "KeptRelations", "Relation", "find_relations", "parse_relation"]

RELATION_KINDS = ("determines", "zeros", "sum", "calendar", "product", "ratio")
DETERMINES, ZEROS, SUM, CALENDAR, PRODUCT, RATIO = RELATION_KINDS
# What joins a computed column's sources in its text.
_OPERATORS = {SUM: "+", PRODUCT: "*", RATIO: "/"}

# Finding relations costs rows x candidate columns^2 (determination, zero
# patterns) and candidate columns^3 (sums) before any is confirmed, so they are
# screened on a sample of rows and only among this many columns of each kind;
# a wider table is searched among its first ones.
SCREEN_ROWS = 4096
MAX_DETERMINATION_COLUMNS = 256
MAX_SUM_COLUMNS = 128
# A column that determines another holds, on average, at least this many rows
# per value: a column of nearly distinct values determines every other column
# of a small table by chance.
MIN_ROWS_PER_DETERMINING_VALUE = 2
# A zero pattern is structure only when the zeros are neither rare nor the rule.
MIN_ZERO_SHARE = 0.01
# Relative tolerance of a sum: the parts' decimals add exactly in decimal, not
# in binary. A product or ratio may also be rounded to its column's decimals.
SUM_TOLERANCE = 1e-9


@dataclass(frozen=True)
class Relation:
    """``column`` follows ``by`` as ``kind`` (one of ``RELATION_KINDS``) says."""

    kind: str
    column: object
    by: tuple

    @property
    def sources(self) -> tuple:
        """The columns ``column`` is computed from (a calendar part's ``by``
        also names the part)."""
        return self.by[:1] if self.kind == CALENDAR else self.by

    def __str__(self) -> str:
        if self.kind == DETERMINES:
            return f"{self.by[0]} -> {self.column}"
        if self.kind == ZEROS:
            return f"{self.by[0]} == 0 <-> {self.column} == 0"
        if self.kind == CALENDAR:
            return f"{self.column} = {self.by[1]}({self.by[0]})"
        return f"{self.column} = " + f" {_OPERATORS[self.kind]} ".join(map(str, self.by))


_DETERMINES = re.compile(r"^\s*(.+?)\s*->\s*(.+?)\s*$")
_ZEROS = re.compile(r"^\s*(.+?)\s*==\s*0\s*<->\s*(.+?)\s*==\s*0\s*$")
_COMPUTED = re.compile(r"^\s*([^=]+?)\s*=\s*(.+?)\s*$")
_CALENDAR = re.compile(r"^\s*([^=]+?)\s*=\s*(" + "|".join(CALENDAR_PARTS) + r")\((.+)\)\s*$")


def parse_relation(text) -> Relation:
    """A relation from its text: ``"a -> b"``, ``"a == 0 <-> b == 0"``,
    ``"c = a + b [+ ...]"``, ``"c = a * b [* ...]"``, ``"a = c / b"`` or
    ``"m = month(t)"`` (a ``Relation`` is returned as it is)."""
    if isinstance(text, Relation):
        return text
    text = str(text)
    if match := _ZEROS.match(text):
        return Relation(ZEROS, match.group(2), (match.group(1),))
    if match := _DETERMINES.match(text):
        return Relation(DETERMINES, match.group(2), (match.group(1),))
    if match := _CALENDAR.match(text):
        return Relation(CALENDAR, match.group(1), (match.group(3), match.group(2)))
    if match := _COMPUTED.match(text):
        for kind, operator in _OPERATORS.items():
            parts = tuple(part.strip() for part in match.group(2).split(operator))
            if len(parts) > 1 and all(parts) and (kind != RATIO or len(parts) == 2):
                return Relation(kind, match.group(1), parts)
    raise ValueError(f"cannot read the relation {text!r}: write 'a -> b' (a determines b), "
                     "'a == 0 <-> b == 0' (b is zero exactly when a is), 'c = a + b', 'c = a * b', 'a = c / b' "
                     "or 'm = month(t)' (also year, day, hour, weekday, isoweekday, date)")


# --- Finding them ------------------------------------------------------------------


def _screen_rows(n_rows: int, rng: np.random.Generator) -> np.ndarray:
    return np.sort(rng.choice(n_rows, SCREEN_ROWS, replace=False)) if n_rows > SCREEN_ROWS else np.arange(n_rows)


def _value_codes(column: np.ndarray) -> tuple[np.ndarray, int]:
    codes = np.unique(column, return_inverse=True)[1].ravel()
    return codes, int(codes.max()) + 1 if len(codes) else 0


def _determined_columns(codes: np.ndarray, by: int) -> np.ndarray:
    """Whether each column of ``codes`` (rows x columns) is a function of column ``by``."""
    order = np.argsort(codes[:, by], kind="stable")
    sorted_codes = codes[order]
    same_group = sorted_codes[1:, by] == sorted_codes[:-1, by]
    changes = (sorted_codes[1:] != sorted_codes[:-1]) & same_group[:, None]
    return ~changes.any(axis=0)


def _find_determinations(values: np.ndarray, names: list, candidates: list[int],
                         rows: np.ndarray) -> list[Relation]:
    """``a -> b`` among the candidate columns: screened on ``rows``, then
    confirmed on all. Each column follows the coarsest column that determines
    it and holds at least as many values, ties going to the earlier column, so
    a chain (zip code -> state -> region) is kept link by link."""
    candidates = candidates[:MAX_DETERMINATION_COLUMNS]
    screened = np.empty((len(rows), len(candidates)), dtype=np.int64)
    distinct = np.empty(len(candidates), dtype=np.int64)
    # Values are counted in the sample: a determining column repeats there too.
    for i, k in enumerate(candidates):
        screened[:, i], distinct[i] = _value_codes(values[rows, k])
    max_distinct = len(rows) // MIN_ROWS_PER_DETERMINING_VALUE
    full_codes: dict[int, np.ndarray] = {}

    def codes_of(i: int) -> np.ndarray:
        if i not in full_codes:
            full_codes[i] = _value_codes(values[:, candidates[i]])[0]
        return full_codes[i]

    # Coarsest last; among equals the column read first leads.
    order = sorted(range(len(candidates)), key=lambda i: (-distinct[i], i))
    rank = np.empty(len(candidates), dtype=np.int64)
    rank[order] = np.arange(len(candidates))
    leader: dict[int, int] = {}
    for a in order:
        if distinct[a] < 2 or distinct[a] > max_distinct:
            continue
        followers = np.flatnonzero(_determined_columns(screened, a) & (rank > rank[a]) & (distinct >= 2))
        if followers.size == 0:
            continue
        both = np.column_stack([codes_of(int(b)) for b in followers] + [codes_of(a)])
        for b in followers[_determined_columns(both, len(followers))[:-1]]:
            # Later determinants are coarser (fewer values): they win.
            leader[int(b)] = a
    return [Relation(DETERMINES, names[candidates[b]], (names[candidates[a]],)) for b, a in sorted(leader.items())]


def _find_zero_patterns(values: np.ndarray, names: list, candidates: list[int]) -> list[Relation]:
    """``a == 0 <-> b == 0`` among the candidate columns: columns whose zeros
    sit in the same rows follow the first of them."""
    groups: dict[bytes, int] = {}
    found = []
    for k in candidates[:MAX_DETERMINATION_COLUMNS]:
        zero = values[:, k] == 0
        share = zero.mean() if len(zero) else 0.0
        if not MIN_ZERO_SHARE <= share <= 1 - MIN_ZERO_SHARE:
            continue
        key = np.packbits(zero).tobytes()
        if key in groups:
            found.append(Relation(ZEROS, names[k], (names[groups[key]],)))
        else:
            groups[key] = k
    return found


def _rounded_holds(result: np.ndarray, computed: np.ndarray, half_unit) -> np.ndarray:
    """Whether ``result`` is ``computed`` as recorded to the nearest multiple
    of twice ``half_unit`` (0: to the last bits), or both are missing (NaN:
    a result missing exactly where one of its sources is)."""
    with np.errstate(invalid="ignore"):
        return (np.abs(computed - result) <= half_unit * (1 + SUM_TOLERANCE) + SUM_TOLERANCE * np.maximum(
            np.abs(result), 1.0)) | (np.isnan(computed) & np.isnan(result))


def _find_sums(columns: list[np.ndarray], names: list, rows: np.ndarray) -> list[Relation]:
    """``c = a + b`` among ``columns`` (named ``names``): every triple is
    tried on one row, the survivors on ``rows``, the last ones on all rows."""
    kept = [i for i, column in enumerate(columns) if np.any(column[rows] != 0)]
    if len(kept) < 3:
        return []
    columns, names = [columns[i] for i in kept], [names[i] for i in kept]
    screened = np.column_stack([column[rows] for column in columns])
    found: list[Relation] = []
    taken: set[int] = set()
    # Pairs (a < b), every total c; a triple must hold on the first row to be tried further.
    a_index, b_index = np.triu_indices(len(columns), k=1)
    first = screened[0]
    holds = _rounded_holds(first[None, :], (first[a_index] + first[b_index])[:, None], 0.0)
    for pair, c in zip(*np.nonzero(holds)):
        a, b = int(a_index[pair]), int(b_index[pair])
        if c in (a, b) or c in taken:
            continue
        if not _rounded_holds(screened[:, c], screened[:, a] + screened[:, b], 0.0).all():
            continue
        if _rounded_holds(columns[c], columns[a] + columns[b], 0.0).all():
            found.append(Relation(SUM, names[c], (names[a], names[b])))
            taken.add(int(c))
    return found


def _varies(column: np.ndarray) -> bool:
    present = column[~np.isnan(column)]
    return len(present) > 0 and np.ptp(present) > 0


def _find_products_and_ratios(columns: list[np.ndarray], names: list, decimals: list,
                              rows: np.ndarray) -> list[Relation]:
    """``c = a * b`` and ``a = c / b`` among ``columns`` (named ``names``),
    each recorded to its ``decimals``: every triple is tried on one row, the
    survivors on ``rows``, the last ones on all rows. A column of one value
    is no factor. Where both forms hold, the column recorded to more
    decimals comes first as the one computed: a share of two prices to six
    places is their ratio, a price to cents the share's product."""
    kept = [i for i, column in enumerate(columns) if _varies(column[rows])]
    if len(kept) < 3:
        return []
    columns, names = [columns[i] for i in kept], [names[i] for i in kept]
    half_units = np.array([0.0 if decimals[i] is None else 0.5 * 10.0**-decimals[i] for i in kept])
    screened = np.column_stack([column[rows] for column in columns])
    first = screened[0]
    found: list[tuple[float, Relation]] = []
    taken: set[int] = set()

    def confirm(kind: str, result: int, x: int, y: int) -> None:
        if result in taken or len({result, x, y}) < 3:
            return
        for sources, values in (((screened[:, x], screened[:, y]), screened[:, result]),
                                ((columns[x], columns[y]), columns[result])):
            with np.errstate(divide="ignore", invalid="ignore"):
                computed = _computed(kind, np.column_stack(sources))
            if not _rounded_holds(values, computed, half_units[result]).all():
                return
        found.append((half_units[result], Relation(kind, names[result], (names[x], names[y]))))
        taken.add(result)

    a_index, b_index = np.triu_indices(len(columns), k=1)
    products = (first[a_index] * first[b_index])[:, None]  # [pair, c]
    pairs, totals = np.nonzero(_rounded_holds(first[None, :], products, half_units[None, :]))
    for result, x, y in _holding_on_few_rows(PRODUCT, screened, totals, a_index[pairs], b_index[pairs], half_units):
        confirm(PRODUCT, result, x, y)
    with np.errstate(divide="ignore", invalid="ignore"):
        quotients = (first[:, None] / first[None, :])[:, :, None]  # [c, b, a]: a = c / b
    dividends, divisors, ratios = np.nonzero(_rounded_holds(first[None, None, :], quotients,
                                                            half_units[None, None, :]))
    for result, x, y in _holding_on_few_rows(RATIO, screened, ratios, dividends, divisors, half_units):
        confirm(RATIO, result, x, y)
    return [relation for _, relation in sorted(found, key=lambda found_one: found_one[0])]


# Triples a product or ratio holds for on a row are tried on this many more
# rows at once before each is confirmed alone: rounded columns of a wide table
# meet on one row by chance thousands of times.
FEW_ROWS = 16


def _holding_on_few_rows(kind: str, screened: np.ndarray, results: np.ndarray, xs: np.ndarray, ys: np.ndarray,
                         half_units: np.ndarray) -> list[tuple[int, int, int]]:
    """The triples (result, x, y) of columns of ``screened`` for which
    ``result`` is ``x * y`` (``x / y``) on its first ``FEW_ROWS`` rows."""
    few = screened[:FEW_ROWS].T  # [column, row]
    with np.errstate(divide="ignore", invalid="ignore"):
        computed = _computed(kind, np.stack([few[xs], few[ys]], axis=1))
    holding = _rounded_holds(few[results], computed, half_units[results][:, None]).all(axis=1)
    return [(int(r), int(x), int(y)) for r, x, y in zip(results[holding], xs[holding], ys[holding])]


def find_relations(table, *, random_state=0) -> list[Relation]:
    """The exact relations the feature columns of ``table`` (a table
    ``glem.expand`` takes, or its ``Encoded`` form) hold in every row
    (sums, products and ratios where their cells are present, and missing
    exactly where a source is; columns with missing cells take no part in the
    others), one per following column, in the order they are applied."""
    encoded = table if isinstance(table, Encoded) else Encoded(table, missing="keep")
    names = encoded.feature_names
    n_rows = len(encoded.values)
    if n_rows < 2 * MIN_ROWS_PER_DETERMINING_VALUE:
        return []
    complete = [k for k in range(encoded.n_features) if not encoded.has_missing(k)]
    codecs = encoded.codecs
    labelled_or_whole = [k for k in complete if codecs[k].library_kind in ("categorical", "integer")]
    numbers = [k for k in complete if codecs[k].labels is None]
    rows = _screen_rows(n_rows, np.random.default_rng(random_state))
    values = encoded.values
    found = _find_determinations(values, names, labelled_or_whole, rows)
    # Sums, products and ratios are looked for among the numbers as read, missing cells and all.
    summable = [k for k in range(encoded.n_features) if codecs[k].library_kind in ("continuous", "integer")
                and codecs[k].labels is None][:MAX_SUM_COLUMNS]
    as_read = [encoded.feature_as_read(k) for k in summable]
    summable_names = [names[k] for k in summable]
    found += _find_sums(as_read, summable_names, rows)
    # Steps of a date column scale nothing: they are no factor, product or ratio.
    scalar = [i for i, k in enumerate(summable) if codecs[k].clock is None]
    found += _find_products_and_ratios([as_read[i] for i in scalar], [summable_names[i] for i in scalar],
                                       [codecs[summable[i]].decimals for i in scalar], rows)
    # Last of the numbers': a column zero where its product or ratio is follows that instead.
    found += _find_zero_patterns(values, names, numbers)
    found += _find_calendar_parts(encoded, numbers, rows)
    return _one_per_column(found)


def _find_calendar_parts(encoded, candidates: list[int], rows: np.ndarray) -> list[Relation]:
    """``m = month(t)`` and the like: a number column equal in every row to a
    calendar part of a date column's, or a column of whole days that is its
    date (``d = date(t)``)."""
    names, values = encoded.feature_names, encoded.values

    def as_part(k: int, part: str, at) -> np.ndarray | None:
        """Column ``k``'s values at rows ``at`` as ``part`` gives them, or None
        where the column cannot be that part."""
        if part == "date":
            return encoded.calendar_part(k, part, values[at, k]) if encoded.holds_whole_days(k) else None
        return None if encoded.codecs[k].clock is not None else values[at, k]

    found = []
    for t in range(encoded.n_features):
        if encoded.codecs[t].clock is None or encoded.has_missing(t):
            continue
        for part in CALENDAR_PARTS:
            screened = encoded.calendar_part(t, part, values[rows, t])
            if np.ptp(screened) == 0:
                continue
            for k in candidates:
                if k != t and np.array_equal(as_part(k, part, rows), screened) and \
                        np.array_equal(as_part(k, part, slice(None)), encoded.calendar_part(t, part, values[:, t])):
                    found.append(Relation(CALENDAR, names[k], (names[t], part)))
    return found


def _one_per_column(relations: list[Relation]) -> list[Relation]:
    """The relations in the order they are to be applied: each column follows
    the first relation naming it, and none that would make a cycle."""
    kept: list[Relation] = []
    follows: dict[object, tuple] = {}

    def reaches(start, goal) -> bool:
        stack, seen = [start], set()
        while stack:
            column = stack.pop()
            if column == goal:
                return True
            if column not in seen:
                seen.add(column)
                stack.extend(follows.get(column, ()))
        return False

    for relation in relations:
        if relation.column in follows or any(reaches(source, relation.column) for source in relation.sources):
            continue
        follows[relation.column] = relation.sources
        kept.append(relation)
    return _applied_order(kept, follows)


def _applied_order(relations: list[Relation], follows: dict) -> list[Relation]:
    """``relations`` so that a column is written after every column it reads."""
    by_column = {relation.column: relation for relation in relations}
    ordered, done = [], set()

    def visit(column):
        if column in done or column not in by_column:
            return
        done.add(column)
        for part in follows[column]:
            visit(part)
        ordered.append(by_column[column])

    for relation in relations:
        visit(relation.column)
    return ordered


# --- Keeping them -----------------------------------------------------------------


class KeptRelations:
    """The relations of a table, with what it takes to impose them on
    synthetic rows of its encoding: the value of ``b`` for every value of
    ``a`` (determination), the non-zero values of a zero pattern's follower
    and the calendar part a column takes."""

    def __init__(self, encoded, relations, rows=None):
        self.relations = _one_per_column([parse_relation(relation) for relation in relations])
        self._encoded = encoded
        values = encoded.values if rows is None else encoded.values[rows]
        self._steps = []
        # Per step: the column saying where its result is missing, and those
        # saying where its sources are; None where the result has no missing cells.
        self._missing_from = []
        for relation in self.relations:
            column = encoded.feature_index(relation.column)
            by = [encoded.feature_index(name) for name in relation.sources]
            self._steps.append(self._prepared(relation, column, by, values))
            sources_missing = [at for at in map(encoded.missing_column, by) if at is not None]
            result_missing = encoded.missing_column(column)
            self._missing_from.append((result_missing, sources_missing)
                                      if result_missing is not None and sources_missing else None)

    def _prepared(self, relation: Relation, column: int, by: list[int], values: np.ndarray):
        """The step that imposes ``relation``: its kind, columns and what it takes from the table."""
        kind = relation.kind
        if kind == CALENDAR:
            if self._encoded.codecs[by[0]].clock is None:
                raise ValueError(f"column {relation.by[0]!r} holds no dates and times")
            if relation.by[1] == "date" and not self._encoded.holds_whole_days(column):
                raise ValueError(f"column {relation.column!r} holds no dates of whole days")
            return kind, column, by, relation.by[1]
        if kind == DETERMINES:
            keys, first = np.unique(values[:, by[0]], return_index=True)
            return kind, column, by, (keys, values[first, column])
        if kind == ZEROS:
            nonzero = values[:, column][values[:, column] != 0]
            if nonzero.size == 0:
                raise ValueError(f"column {self._encoded.feature_names[column]!r} has no value but 0")
            return kind, column, by, nonzero
        if kind == SUM:
            self._encoded.widen(column, sum(values[:, k].min() for k in by), sum(values[:, k].max() for k in by))
            return kind, column, by, None
        # Synthetic sources stay within their columns' ranges: so do the values
        # computed from them, which lie between the values at the ranges' ends.
        ends = itertools.product(*[(values[:, k].min(), values[:, k].max()) for k in by])
        with np.errstate(divide="ignore", invalid="ignore"):
            reach = [_computed(kind, np.array(end)[None, :])[0] for end in ends]
        if kind == PRODUCT or values[:, by[1]].min() > 0 or values[:, by[1]].max() < 0:
            self._encoded.widen(column, min(reach), max(reach))
        return kind, column, by, None

    def __bool__(self) -> bool:
        return bool(self.relations)

    def apply(self, rows: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        """``rows`` (encoded synthetic rows, changed in place) with every
        relation holding, and a computed column missing where a source is."""
        for (kind, column, by, fitted), missing_from in zip(self._steps, self._missing_from):
            if missing_from is not None:
                result_missing, sources_missing = missing_from
                rows[:, result_missing] = (rows[:, sources_missing] >= 0.5).any(axis=1)
            source = rows[:, by[0]]
            if kind == CALENDAR:
                part = self._encoded.calendar_part(by[0], fitted, source)
                rows[:, column] = self._encoded.steps_of_dates(column, part) if fitted == "date" else part
            elif kind == DETERMINES:
                keys, targets = fitted
                # A value of a the table never held (an integer column's) takes the nearest one's.
                at = nearest_positions(source, keys)
                rows[:, by[0]] = keys[at]
                rows[:, column] = targets[at]
            elif kind == ZEROS:
                zero = source == 0
                rows[zero, column] = 0.0
                lost = ~zero & (rows[:, column] == 0)
                rows[lost, column] = fitted[rng.integers(len(fitted), size=int(lost.sum()))]
            elif kind == SUM:
                rows[:, column] = self._encoded.rounded_like([column, *by], rows[:, by].sum(axis=1))
            else:
                with np.errstate(divide="ignore", invalid="ignore"):
                    computed = _computed(kind, rows[:, by])
                # A row drawn with a zero divisor keeps the value it was drawn with.
                defined = np.isfinite(computed)
                rows[defined, column] = self._encoded.rounded_like([column], computed[defined])
        return rows


def _computed(kind: str, sources: np.ndarray) -> np.ndarray:
    """A product's or ratio's values from its sources' (rows x sources, the
    rows' own shape before the sources' axis)."""
    if kind == PRODUCT:
        return np.prod(sources, axis=1)
    return sources[:, 0] / sources[:, 1]
