"""Exact relations between the columns of a table, found and kept in synthetic rows.

A model that draws each partition's columns from their marginals and
correlations keeps a table's trends but not its exact structure: a store's
number that follows from its id, an amount that is zero exactly when a count
is, a total that is the sum of its parts. Those hold in every real row, and a
synthetic row that breaks one is told from a real row at a glance. These
kinds of relation are found (``find_relations``) and kept (``KeptRelations``):

``"a -> b"``
    ``a`` determines ``b``: rows with the same ``a`` have the same ``b``
    (one-to-one or many-to-one, a monotone function between numbers
    included: ``wage -> logwage``). ``"a, b -> c"``: ``a`` and ``b``
    together determine ``c`` (a flight's distance by origin and
    destination). Synthetic rows take ``c`` from the values of the keys they
    were drawn with (the nearest ones the table holds, and a pair it holds).
    A key's missing cell determines nothing; a pair may have exceptions in
    a few rows, and synthetic rows take each pair's commonest value.
``"a ~> b"``
    ``a`` mostly fixes ``b``: rows of one ``a`` hold one ``b`` but for a
    few (a plane's model and its maker, spelt two ways in some
    registrations). Synthetic rows take the ``b`` of a real row of their
    ``a``, drawn at random.
``"a == 0 <-> b == 0"``
    ``b`` is zero exactly when ``a`` is. Synthetic rows get a zero ``b``
    where ``a`` is zero, and a non-zero one drawn from the column elsewhere.
``'a == "x" -> b == 0'``
    where ``a`` holds the label ``x`` (or one of several: ``'a in ("x",
    "y") -> b == 0'``), ``b`` holds that one number (no card, no
    spending). Synthetic rows with those labels get it; the others keep
    what they were drawn with.
``"c = a + b"``
    ``c`` is the sum of two or more other columns, computed from them; with
    factors and a constant, an affine function of them
    (``date = year + month / 12 - 1 / 12``). A sum keeps ``c`` in its
    observed range by moving the parts that follow nothing else. A total
    written to more places than its parts in some rows (payments to the
    cent, their total unrounded) holds within the parts' rounding, and is
    written on their grid.
``"c = a * b"``
    ``c`` is the product of two or more other columns (an amount of a price
    and a quantity), computed from them and rounded to ``c``'s decimals.
``"a = c / b"``
    ``a`` is the ratio of two other columns (a unit price of an amount and a
    quantity), computed from them and rounded to ``a``'s decimals.
``"t = clock(s + m)"``
    clock time ``t`` (HHMM: 1905 is 19:05) is ``m`` whole minutes after
    clock time ``s``, past midnight as the clock turns (a departure, its
    scheduled time and its delay), computed from them, midnight written as
    the column writes it (0 or 2400).
``"m = month(t)"``
    ``m`` is a calendar part (year, month, day, hour, weekday from Monday 0,
    isoweekday from Monday 1) of the dates and times of ``t``, taken from
    them, or labels that follow one (``day_name = weekday(t)``);
    ``"d = date(t)"``: ``d``, a column of whole days, is the date of ``t``.
    ``'h = hour(t in "America/New_York")'``: the part on that zone's clock
    (times stored in UTC, their hours written on the local clock).
``"a <= b"``
    ``a`` is at most ``b`` in every row (a remodelling year and a building
    year), but for a few rows that the synthetic ones do not copy.
    ``"a + b <= c"``: a sum of columns of counts at most another (wins and
    losses, and the games). A synthetic row that breaks one takes the ``c``
    of another row it fits under, one that fits under the ``c`` given away,
    so ``c`` keeps the values drawn; the rest lower ``a`` (and ``b``).
``"d <= days_in_month(y, m)"``
    a column of days of the month never passes the end of the month (and
    year) of its row: a synthetic 30 February becomes the 28th or 29th.
``'c = a + " " + b'``
    a column of text is two others' texts joined by a space, ``-``, ``_``,
    ``/`` or nothing (a make of its manufacturer and model). Synthetic rows
    get it from their parts' texts as they are decoded, fresh identifiers
    included, and miss it where they miss a part.

A sum, product or ratio also holds in a table with missing cells when it
holds wherever its cells are present and its result is missing exactly where
a source is; synthetic rows then miss the result where they miss a source.

Each relation but an ordering makes one column, the one written last, follow
others; a column follows at most one relation and the relations are applied
in an order where every column a relation reads is final. Callers may
declare relations in the same text (``parse_relation``); declared ones come
first, and one the table's rows break is refused.

A relation that would overwrite a target (a column drawn by a model given the
others) is turned to follow it instead: a key is chosen among those that give
the drawn target, a sum is solved for its widest part, a zero pattern swaps
sides; an implication holds the target as it holds any column; a target
that is a product, ratio or calendar part is refused.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass

import numpy as np

from .encoding import Encoded, nearest_positions
from .relation_kinds import (CALENDAR, CLOCK, DAYS, DETERMINES, IMPLIES, JOINED, KEY, MOSTLY, ORDER, PRODUCT, RATIO,
                             RELATION_KINDS, SUM, SUM_TOLERANCE, ZEROS,
                             Relation, clock_after, computed_values, days_in_month, half_unit_of, one_per_column, parse_relation,
                             rounded_holds, sum_half_unit, value_codes)
from .relation_search import find_relations, joined_breaks

__all__ = ["RELATION_KINDS", "KeptRelations", "Relation", "find_relations", "parse_relation"]


def _towards(relation: Relation, target, values: np.ndarray, encoded: Encoded) -> Relation:
    """``relation``, turned where it would overwrite ``target``, the column a
    model draws given the others: a zero pattern swaps its sides, a key that
    determines the target is chosen to match it, a sum is solved for its
    widest part. A product, ratio or calendar part cannot be turned."""
    # An implication holds the target where the model would have drawn its constant anyway.
    if target is None or relation.column != target or relation.kind in (ORDER, IMPLIES):
        return relation
    if relation.kind == ZEROS:
        return Relation(ZEROS, relation.by[0], (target,))
    if relation.kind in (DETERMINES, MOSTLY) and len(relation.by) == 1:
        return Relation(KEY, relation.by[0], (target,))
    if relation.kind == SUM:
        weights = relation.weights
        spans = [np.ptp(values[:, encoded.feature_index(name)]) * abs(w) for name, w in zip(relation.by, weights)]
        solved = int(np.argmax(spans))
        others = [j for j in range(len(relation.by)) if j != solved]
        w = weights[solved]
        return Relation(SUM, relation.by[solved], (target, *(relation.by[j] for j in others)),
                        (1.0 / w, *(-weights[j] / w for j in others)), -relation.constant / w)
    raise ValueError(f"the target {target!r} is computed from other columns ({relation}): name one of them as "
                     "the target, or leave the relation out (detect_relations=False)")


@dataclass
class _Step:
    """What imposing one relation on synthetic rows takes."""

    relation: Relation
    column: int
    by: list
    fitted: object = None
    # The column saying where the result is missing, and those saying where
    # its sources are; None where the result has no missing cells.
    missing_from: tuple | None = None
    # A sum keeps its result in ``bounds`` by moving these of its parts (positions in ``by``).
    movable: tuple = ()
    bounds: tuple | None = None
    # Training rows (result, then sources) that a row takes whose result
    # leaves its range or, for a column of a few numbers, its values.
    real: np.ndarray | None = None


class KeptRelations:
    """The relations of a table, with what it takes to impose them on
    synthetic rows of its encoding: the value of ``b`` for every value of
    ``a`` (determination), the non-zero values of a zero pattern's follower
    and the calendar part a column takes.

    ``declared`` relations come first and are refused where ``rows`` break
    them; a ``target`` column (drawn by a model of it) and the ``held``
    columns (fixed by a condition) are never moved to make a relation hold."""

    def __init__(self, encoded, relations, rows=None, *, declared=(), target=None, held=()):
        self._encoded = encoded
        values = encoded.values if rows is None else encoded.values[rows]
        declared = [parse_relation(relation) for relation in declared]
        for relation in declared:
            if relation.kind == JOINED:
                _check_joined(encoded, relation, slice(None) if rows is None else rows)
            else:
                _check_holds(encoded, relation, values)
        chosen = [_towards(relation, target, values, encoded)
                  for relation in declared + [parse_relation(relation) for relation in relations]]
        self.relations = one_per_column(chosen)
        target = None if target is None else encoded.feature_index(target)
        self._given = {encoded.feature_index(name) for name in held}
        self._held = self._given | ({target} - {None})
        # Joined texts are made in decode, identifiers' fresh values included.
        for relation in self.relations:
            if relation.kind == JOINED:
                encoded.join(relation.column, relation.by, relation.separator)
        self._steps = [self._prepared(relation, values) for relation in self.relations if relation.kind != JOINED]
        self._keep_in_range(values, self._held)
        # An ordering moves no column another relation reads or writes: it is applied last.
        self._pinned = self._held | {k for step in self._steps if step.relation.kind != ORDER
                                     for k in (step.column, *step.by)}

    def _prepared(self, relation: Relation, values: np.ndarray) -> _Step:
        """The step that imposes ``relation``, with what it takes from the table."""
        encoded, kind = self._encoded, relation.kind
        column = encoded.feature_index(relation.column)
        by = [encoded.feature_index(name) for name in relation.sources]
        step = _Step(relation, column, by)
        sources_missing = [at for at in map(encoded.missing_column, by) if at is not None]
        result_missing = encoded.missing_column(column)
        if result_missing is not None and sources_missing and kind in (SUM, PRODUCT, RATIO, CLOCK):
            step.missing_from = (result_missing, sources_missing)
        if kind == CLOCK:
            # How the column writes midnight: 2400 where it never holds 0.
            step.fitted = 2400.0 if len(values) and values[:, column].min() > 0 else 0.0
            # Any minute of the day may be computed, past the latest the table holds.
            encoded.widen(column, 1.0 if step.fitted else 0.0, 2400.0 if step.fitted else 2359.0)
        elif kind == CALENDAR:
            if encoded.codecs[by[0]].clock is None:
                raise ValueError(f"column {relation.by[0]!r} holds no dates and times")
            if relation.by[1] == "date" and not encoded.holds_whole_days(column):
                raise ValueError(f"column {relation.column!r} holds no dates of whole days")
            parts = encoded.calendar_part(by[0], relation.by[1], values[:, by[0]], relation.zone)
            if relation.by[1] != "date" and not np.array_equal(parts, values[:, column]):
                # Labels (or numbers) that follow the part rather than being it.
                keys, first = np.unique(parts, return_index=True)
                step.fitted = (keys, values[first, column])
        elif kind == DETERMINES:
            present = np.ones(len(values), dtype=bool)
            for k in by:
                if encoded.has_missing(k):
                    present &= values[:, encoded.missing_column(k)] < 0.5
            step.fitted = _Lookup(values[present][:, by], values[present, column])
        elif kind == MOSTLY:
            step.fitted = _RowsOfKey(values[:, by[0]], values[:, column])
        elif kind == KEY:
            keys, first = np.unique(values[:, column], return_index=True)
            step.fitted = _KeyChoice(keys, values[first, by[0]])
        elif kind == IMPLIES:
            step.fitted = _label_codes(encoded, relation)
        elif kind == ZEROS:
            nonzero = values[:, column][values[:, column] != 0]
            if nonzero.size == 0:
                raise ValueError(f"column {encoded.feature_names[column]!r} has no value but 0")
            step.fitted = nonzero
        return step

    def _keep_in_range(self, values: np.ndarray, held: set) -> None:
        """How each computed column stays in its observed range (and on its
        few values): a sum moves the parts no other relation reads or writes;
        a relation of such parts alone takes a training row's where a
        synthetic one leaves the range; any other widens the range to what
        its sources' ranges reach."""
        followers = {step.column for step in self._steps}
        reads: dict[int, int] = {}
        # Orderings, applied last, move no column another relation reads.
        for step in (step for step in self._steps if step.relation.kind != ORDER):
            for k in step.by:
                reads[k] = reads.get(k, 0) + 1
        encoded = self._encoded

        def free(k: int) -> bool:
            return k not in followers and reads[k] == 1 and k not in held and not encoded.has_missing(k)

        for step in self._steps:
            kind, column, by = step.relation.kind, step.column, step.by
            if kind not in (SUM, PRODUCT, RATIO) or step.missing_from is not None or encoded.has_missing(column):
                self._widen(step, values)
                continue
            step.bounds = (values[:, column].min(), values[:, column].max()) if len(values) else None
            if kind == SUM:
                weights = step.relation.weights
                # A part of a few numbers would leave them when moved.
                step.movable = tuple(j for j, k in enumerate(by) if free(k) and abs(weights[j]) == 1.0
                                     and encoded.codecs[k].library_kind != "categorical")
            if all(free(k) for k in by) and len(values):
                step.real = values[:, [column, *by]].copy()
            elif not step.movable:
                step.bounds = None
                self._widen(step, values)

    def _widen(self, step: _Step, values: np.ndarray) -> None:
        """Lets a computed column hold what its sources' ranges reach: the
        values computed from synthetic sources within their ranges lie
        between those computed at the ranges' ends."""
        kind = step.relation.kind
        if kind not in (SUM, PRODUCT, RATIO) or not len(values):
            return
        ends = itertools.product(*[(values[:, k].min(), values[:, k].max()) for k in step.by])
        with np.errstate(divide="ignore", invalid="ignore"):
            reach = [computed_values(kind, np.array(end)[None, :], step.relation)[0] for end in ends]
        if kind != RATIO or values[:, step.by[1]].min() > 0 or values[:, step.by[1]].max() < 0:
            self._encoded.widen(step.column, min(reach), max(reach))

    def __bool__(self) -> bool:
        return bool(self.relations)

    def apply(self, rows: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        """``rows`` (encoded synthetic rows, changed in place) with every
        relation holding, and a computed column missing where a source is."""
        encoded = self._encoded
        orders = []
        for step in self._steps:
            kind, column, by, fitted = step.relation.kind, step.column, step.by, step.fitted
            if step.missing_from is not None:
                result_missing, sources_missing = step.missing_from
                rows[:, result_missing] = (rows[:, sources_missing] >= 0.5).any(axis=1)
            source = rows[:, by[0]]
            if kind == ORDER:
                orders.append((by, column))
            elif kind == DAYS:
                rows[:, column] = np.minimum(rows[:, column], _month_lengths(rows, by))
            elif kind == CALENDAR:
                part = encoded.calendar_part(by[0], step.relation.by[1], source, step.relation.zone)
                if fitted is not None:
                    keys, labels = fitted
                    rows[:, column] = labels[nearest_positions(part, keys)]
                else:
                    rows[:, column] = encoded.steps_of_dates(column, part) if step.relation.by[1] == "date" else part
            elif kind == DETERMINES:
                self._determine(step, rows)
            elif kind == KEY:
                rows[:, column], rows[:, by[0]] = fitted(rows[:, column], rows[:, by[0]])
            elif kind == MOSTLY:
                if column not in self._given:
                    rows[:, column] = fitted(source, rng)
            elif kind == CLOCK:
                rows[:, column] = clock_after(rows[:, by[0]], np.rint(rows[:, by[1]]), fitted)
            elif kind == IMPLIES:
                # A condition's column stays as it was given.
                if column not in self._given:
                    rows[_labelled(source, fitted), column] = step.relation.constant
            elif kind == ZEROS:
                zero = source == 0
                rows[zero, column] = 0.0
                lost = ~zero & (rows[:, column] == 0)
                rows[lost, column] = fitted[rng.integers(len(fitted), size=int(lost.sum()))]
            else:
                self._compute(step, rows, rng)
        self._order(orders, rows, rng)
        return rows

    def _determine(self, step: _Step, rows: np.ndarray) -> None:
        """The follower of a determination from its keys' values (the nearest
        pair the table holds); rows whose key is missing keep theirs."""
        keyed = np.ones(len(rows), dtype=bool)
        for k in step.by:
            at = self._encoded.missing_column(k)
            if at is not None:
                keyed &= rows[:, at] < 0.5
        keys, follower = step.fitted(rows[keyed][:, step.by])
        rows[np.ix_(keyed, step.by)] = keys
        rows[keyed, step.column] = follower

    def _compute(self, step: _Step, rows: np.ndarray, rng: np.random.Generator) -> None:
        """A sum's, product's or ratio's result from its sources, kept in range."""
        relation, column, by = step.relation, step.column, step.by
        with np.errstate(divide="ignore", invalid="ignore"):
            computed = self._rounded(step, computed_values(relation.kind, rows[:, by], relation))
        if step.movable:
            computed = self._moved_into_range(step, rows, computed)
        # A row drawn with a zero divisor keeps the value it was drawn with.
        defined = np.isfinite(computed)
        rows[defined, column] = computed[defined]
        if step.real is not None:
            leaves = defined & ~self._fits(step, computed)
            if leaves.any():
                rows[np.ix_(leaves, [column, *by])] = step.real[rng.integers(len(step.real), size=int(leaves.sum()))]

    def _rounded(self, step: _Step, computed: np.ndarray) -> np.ndarray:
        relation = step.relation
        if relation.kind == SUM and relation.factors is None:
            return self._encoded.rounded_like([step.column, *step.by], computed)
        return self._encoded.rounded_like([step.column], computed)

    def _fits(self, step: _Step, computed: np.ndarray) -> np.ndarray:
        """Whether each computed value is one the column may hold: inside its
        range, and one of its values for a column of a few numbers."""
        low, high = step.bounds
        fits = (computed >= low) & (computed <= high)
        codec = self._encoded.codecs[step.column]
        if codec.library_kind == "categorical" and codec.labels is None:
            nearest = codec.observed[nearest_positions(computed, codec.observed)]
            fits &= np.abs(nearest - computed) <= SUM_TOLERANCE * np.maximum(np.abs(computed), 1.0)
        return fits

    def _moved_into_range(self, step: _Step, rows: np.ndarray, computed: np.ndarray) -> np.ndarray:
        """Moves a sum's movable parts, each within its own range and grid,
        until the sum lies in its range; returns the sum."""
        low, high = step.bounds
        weights = step.relation.weights
        for excess, sign in ((computed - high, 1.0), (low - computed, -1.0)):
            over = np.flatnonzero(excess > 0)
            left = excess[over]
            for j in step.movable:
                if not over.size:
                    break
                k = step.by[j]
                part = rows[over, k]
                # Moving down lowers the sum for a positive factor: towards the part's low end.
                down = sign * weights[j] > 0
                observed = self._encoded.codecs[k].observed
                room = part - observed[0] if down else observed[-1] - part
                change = np.minimum(self._on_grid_above(k, left), np.maximum(room, 0.0))
                rows[over, k] = self._encoded.rounded_like([k], part - change if down else part + change)
                left = left - change
        with np.errstate(divide="ignore", invalid="ignore"):
            return self._rounded(step, computed_values(step.relation.kind, rows[:, step.by], step.relation))

    def _on_grid_above(self, k: int, amounts: np.ndarray) -> np.ndarray:
        """The least multiple of column ``k``'s unit at or above each amount."""
        decimals = self._encoded.codecs[k].decimals
        if decimals is None:
            return amounts
        unit = 10.0**-decimals
        return np.ceil(amounts / unit - SUM_TOLERANCE) * unit

    def _order(self, orders: list, rows: np.ndarray, rng: np.random.Generator) -> None:
        """Mends every ordering a row breaks. First, pass after pass (a chain
        settles in as many as it has links), a row whose column (or sum of
        columns) passes its bound takes the bound of another row
        (``_swapped_bounds``), so the bound keeps the values drawn. Then the
        rows still broken lower the smaller side (``_lowered_under``), the
        orderings taken from the top of a chain down, so that lowering a
        column breaks none mended before."""
        by_bound: dict[int, list] = {}
        for by, high in orders:
            by_bound.setdefault(high, []).append(by)
        for _ in range(len(orders)):
            broken = False
            for high, lows in by_bound.items():
                # What the bound must hold up in each row: the largest of its orderings' sides.
                need = np.max([rows[:, by].sum(axis=1) for by in lows], axis=0)
                wrong = np.flatnonzero(need > rows[:, high])
                if wrong.size and high not in self._pinned:
                    broken |= self._swapped_bounds(high, need, rows, wrong, rng)
            if not broken:
                break
        for by, high in _top_down(orders):
            wrong = np.flatnonzero(rows[:, by].sum(axis=1) > rows[:, high])
            if wrong.size:
                self._lowered_under(by, high, rows, wrong)

    def _swapped_bounds(self, high: int, need: np.ndarray, rows: np.ndarray, wrong: np.ndarray,
                        rng: np.random.Generator) -> bool:
        """Rows ``wrong``, whose ``need`` passes their column ``high``, each
        take the bound of another row that the need fits under, and one at
        least as large as that row's need (the least such bound, or one of
        the next few once rows compete for it); returns whether any did.

        Swapping bounds between rows tells synthetic houses from real ones
        less than swapping a row's two columns did: a two-sample AUC of 0.67
        against 0.79 (copula), 0.63 against 0.66 (conditional trees)."""
        bound = rows[:, high]
        swapped = False
        for attempt in range(BOUND_SWAP_ROUNDS):
            holding = np.flatnonzero(need <= bound)
            if not wrong.size or not holding.size:
                break
            donors = holding[np.argsort(bound[holding], kind="stable")]
            at = np.searchsorted(bound[donors], need[wrong]) + rng.integers(0, 2**attempt, len(wrong))
            fits = at < len(donors)
            donor = donors[np.minimum(at, len(donors) - 1)]
            fits &= need[donor] <= bound[wrong]
            # A donor gives its bound to one row only.
            claimed = np.flatnonzero(fits)
            claimed = claimed[np.unique(donor[claimed], return_index=True)[1]]
            taker, giver = wrong[claimed], donor[claimed]
            bound[taker], bound[giver] = bound[giver], bound[taker].copy()
            wrong = np.setdiff1d(wrong, taker, assume_unique=True)
            swapped |= bool(taker.size)
        return swapped

    def _lowered_under(self, by: list, high: int, rows: np.ndarray, wrong: np.ndarray) -> None:
        """Rows ``wrong`` whose column ``by`` (or sum of columns) passes column
        ``high`` brought back under it: the parts that are not held (the
        target's or a condition's column, or one another relation reads or
        writes) come down, each by its share of the excess, within its range
        and on its grid, and the bound rises to what remains of the sum.
        Lowering parts skews their marginals less than raising the bound
        skews its spikes: on baseball seasons a Kolmogorov-Smirnov distance
        of 0.03 on losses against 0.10 on games."""
        encoded = self._encoded
        excess = rows[wrong][:, by].sum(axis=1) - rows[wrong, high]
        free = sorted((k for k in by if k not in self._pinned), key=lambda k: -np.mean(rows[wrong, k]))
        for i, k in enumerate(free):
            part = rows[wrong, k]
            # Each part gives its share of the excess, the last what is left.
            share = np.ones_like(part) if i == len(free) - 1 else part / np.maximum(rows[wrong][:, free[i:]].sum(
                axis=1), 1e-300)
            change = np.minimum(self._on_grid_above(k, np.maximum(excess * share, 0.0)),
                                np.maximum(part - encoded.codecs[k].observed[0], 0.0))
            rows[wrong, k] = encoded.rounded_like([k], part - change)
            excess = excess - change
        # Parts held, or at the ends of their ranges: the bound rises.
        left = wrong[excess > 0]
        if left.size and high not in self._pinned:
            total = encoded.rounded_like([high, *by], rows[left][:, by].sum(axis=1))
            rows[left, high] = np.minimum(total, encoded.codecs[high].observed[-1])


def _top_down(orders: list) -> list:
    """``orders`` (columns, bound) so that each comes after every ordering its
    bound is a smaller side of: from the top of a chain down."""
    remaining, ordered = list(orders), []
    while remaining:
        parts = {k for by, _ in remaining for k in by}
        top = [order for order in remaining if order[1] not in parts] or remaining[:1]
        ordered += top
        remaining = [order for order in remaining if order not in top]
    return ordered


# Rounds of swapping bounds between synthetic rows before the rest are lowered.
BOUND_SWAP_ROUNDS = 8


class _Lookup:
    """The follower's value of every key (one column's value or a pair of
    values) the table holds, its commonest; a key it does not hold takes the
    nearest one (the second value nearest among the pairs of the first)."""

    def __init__(self, keys: np.ndarray, followers: np.ndarray):
        self.values = [np.unique(keys[:, j]) for j in range(keys.shape[1])]
        combined = self._combined(keys)
        self.combined = np.unique(combined)
        # Each key's commonest follower: the rare rows of a pair of keys that breaks it lose.
        pairs, counts = np.unique(np.column_stack([combined, followers]), axis=0, return_counts=True)
        commonest = np.lexsort((-counts, pairs[:, 0]))
        first = np.searchsorted(pairs[commonest, 0], self.combined)
        self.followers = pairs[commonest[first], 1]

    def _combined(self, keys: np.ndarray) -> np.ndarray:
        combined = np.zeros(len(keys), dtype=np.int64)
        for j, values in enumerate(self.values):
            combined = combined * len(values) + nearest_positions(keys[:, j], values)
        return combined

    def __call__(self, keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The keys as the table holds them, and their followers' values."""
        if len(self.values) == 1:
            at = nearest_positions(keys[:, 0], self.values[0])
            return self.values[0][at][:, None], self.followers[at]
        wanted = self._combined(keys)
        n_second = len(self.values[1])
        at = np.minimum(np.searchsorted(self.combined, wanted), len(self.combined) - 1)
        held = self.combined[at] == wanted
        # A pair it does not hold: the nearest second value among the first value's pairs.
        first = wanted // n_second
        start = np.searchsorted(self.combined, first * n_second)
        end = np.searchsorted(self.combined, (first + 1) * n_second) - 1
        right, left = np.clip(at, start, end), np.clip(at - 1, start, end)
        second = self.values[1]
        distance = lambda p: np.abs(second[self.combined[p] % n_second] - keys[:, 1])  # noqa: E731
        at = np.where(held, at, np.where(distance(left) <= distance(right), left, right))
        chosen = np.column_stack([self.values[0][self.combined[at] // n_second], second[self.combined[at] % n_second]])
        return chosen, self.followers[at]


class _RowsOfKey:
    """The follower of a key that mostly fixes it: a synthetic row takes the
    follower of a real row of its key (the nearest key the table holds),
    drawn at random, so that each key keeps the few labels and shares it has."""

    def __init__(self, keys: np.ndarray, followers: np.ndarray):
        order = np.argsort(keys, kind="stable")
        self.keys, starts = np.unique(keys[order], return_index=True)
        self.starts, self.counts = starts, np.diff(np.append(starts, len(keys)))
        self.followers = followers[order]

    def __call__(self, keys: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        at = nearest_positions(keys, self.keys)
        return self.followers[self.starts[at] + (rng.random(len(keys)) * self.counts[at]).astype(np.int64)]


class _KeyChoice:
    """For a key that determines the target: the drawn target moved to the
    nearest value the table holds, and the key to the nearest of the keys
    that give that value."""

    def __init__(self, keys: np.ndarray, targets: np.ndarray):
        self.targets = np.unique(targets)
        order = np.lexsort((keys, targets))
        self.keys, self.key_targets = keys[order], targets[order]
        # Keys ascending within each target value, target values ascending.
        self.rank = np.searchsorted(self.targets, self.key_targets) * (len(keys) + 1) \
            + np.searchsorted(np.sort(keys), self.keys)
        self.sorted_keys = np.sort(keys)

    def __call__(self, keys: np.ndarray, targets: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        t = nearest_positions(targets, self.targets)
        start = np.searchsorted(self.key_targets, self.targets[t], side="left")
        end = np.searchsorted(self.key_targets, self.targets[t], side="right") - 1
        wanted = t * (len(self.keys) + 1) + np.searchsorted(self.sorted_keys, keys)
        at = np.searchsorted(self.rank, wanted)
        right, left = np.clip(at, start, end), np.clip(at - 1, start, end)
        chosen = np.where(np.abs(self.keys[left] - keys) <= np.abs(self.keys[right] - keys), left, right)
        return self.keys[chosen], self.targets[t]


def _check_holds(encoded: Encoded, relation: Relation, values: np.ndarray) -> None:
    """Refuses a declared relation that rows of the table break, with their share."""
    step_values = {name: values[:, encoded.feature_index(name)] for name in (relation.column, *relation.sources)}
    result = step_values[relation.column]
    sources = np.column_stack([step_values[name] for name in relation.sources])
    kind = relation.kind
    if kind == ORDER:
        broken = sources.sum(axis=1) > result
    elif kind == DAYS:
        broken = result > _month_lengths(sources, list(range(sources.shape[1])))
    elif kind == ZEROS:
        broken = (sources[:, 0] == 0) != (result == 0)
    elif kind == IMPLIES:
        broken = _labelled(sources[:, 0], _label_codes(encoded, relation)) & (result != relation.constant)
    elif kind == MOSTLY:
        # Any rows hold it: a key's rows give the labels its synthetic rows take.
        broken = np.zeros(len(values), dtype=bool)
    elif kind == CLOCK:
        midnight = 2400.0 if len(result) and result.min() > 0 else 0.0
        broken = clock_after(sources[:, 0], sources[:, 1], midnight) != result
    elif kind in (SUM, PRODUCT, RATIO):
        with np.errstate(divide="ignore", invalid="ignore"):
            computed = computed_values(kind, sources, relation)
        decimals = encoded.codecs[encoded.feature_index(relation.column)].decimals
        half_unit = sum_half_unit(result, decimals, [encoded.codecs[encoded.feature_index(name)].decimals
                                                     for name in relation.by], relation.weights) \
            if kind == SUM else half_unit_of(decimals)
        broken = np.isfinite(computed) & ~rounded_holds(result, computed, half_unit)
    elif kind == CALENDAR:
        t = encoded.feature_index(relation.by[0])
        part = encoded.calendar_part(t, relation.by[1], values[:, t], relation.zone)
        column = encoded.feature_index(relation.column)
        if relation.by[1] == "date":
            broken = np.abs(result - encoded.steps_of_dates(column, part)) > 1e-9
        elif np.array_equal(part, result):
            broken = np.zeros(len(values), dtype=bool)
        else:
            broken = _against_first(value_codes(part)[0], result)
    else:
        codes = np.zeros(len(values), dtype=np.int64)
        for j in range(sources.shape[1]):
            column_codes, n_values = value_codes(sources[:, j])
            codes = codes * max(n_values, 1) + column_codes
        broken = _against_first(codes, result)
    _refuse_broken(relation, broken)


def _label_codes(encoded: Encoded, relation: Relation) -> tuple[np.ndarray, int]:
    """The codes of an implication's labels in its column of labels, and how many labels it holds."""
    name = relation.by[0]
    labels = encoded.codecs[encoded.feature_index(name)].labels
    if labels is None:
        raise ValueError(f"column {name!r} of the relation {relation} holds no labels")
    texts = labels.astype(str)
    for label in relation.when:
        if label not in texts:
            raise ValueError(f"column {name!r} of the relation {relation} holds no label {label!r}")
    return np.flatnonzero(np.isin(texts, relation.when)), len(texts)


def _labelled(codes: np.ndarray, labels: tuple) -> np.ndarray:
    """Whether each row's label (its code as drawn, decoded to the nearest
    label) is one of the implying ones (``labels``: their codes, and how
    many labels the column holds)."""
    implying, n_labels = labels
    return np.isin(np.clip(np.rint(codes), 0, n_labels - 1), implying)


def _refuse_broken(relation: Relation, broken: np.ndarray) -> None:
    if broken.any():
        raise ValueError(f"the relation {relation} does not hold in {np.count_nonzero(broken):,} of the "
                         f"{len(broken):,} rows ({broken.mean():.1%})")


def _check_joined(encoded: Encoded, relation: Relation, rows) -> None:
    """Refuses a declared joined relation on columns other than labels, or one
    that rows of the table break, with their share."""
    for name in (relation.column, *relation.by):
        if name not in encoded.text_columns():
            raise ValueError(f"column {name!r} of the relation {relation} holds no text")
    broken = joined_breaks(relation, {name: encoded.texts(name, rows) for name in (relation.column, *relation.by)})
    _refuse_broken(relation, broken)


def _month_lengths(rows: np.ndarray, by: list) -> np.ndarray:
    """The days of the month of every row, ``by`` naming its (year and) month columns."""
    return days_in_month(rows[:, by[-1]], rows[:, by[0]] if len(by) == 2 else None)


def _against_first(keys: np.ndarray, values: np.ndarray) -> np.ndarray:
    """Whether each row's value differs from the most common one of its key's rows."""
    pairs, counts = np.unique(np.column_stack([keys, values]), axis=0, return_counts=True)
    # Pairs by key, the commonest first (the least value among ties): each key's first is its commonest.
    commonest = np.lexsort((-counts, pairs[:, 0]))
    common = pairs[commonest[np.searchsorted(pairs[commonest, 0], keys)], 1]
    return values != common
