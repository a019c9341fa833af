"""Finding the exact relations a table holds in every row, at a cost
bounded by a sample of rows and a number of columns of each kind (see
``glem.relations``)."""

from __future__ import annotations

import itertools
from fractions import Fraction

import numpy as np

from .encoding import CALENDAR_PARTS, Encoded, calendar_part_of, joined_texts, wall_clock_in
from .relation_kinds import (CALENDAR, CLOCK, DAYS, DETERMINES, IMPLIES, JOINED, MAX_WRITTEN_DENOMINATOR, MOSTLY, ORDER,
                             PRODUCT, RATIO, SEPARATORS, SUM, ZEROS,
                             Relation, clock_after, clock_minutes, computed_values, days_in_month, determined_columns,
                             half_unit_of, off_commonest, one_per_column, rounded_holds, sum_half_unit,
                             value_codes)

__all__ = ["find_relations"]

# Finding relations costs rows x candidate columns^2 (determination, zero
# patterns, orderings) before any is confirmed, so they are screened on a
# sample of rows and only among this many columns of each kind; a wider table
# is searched among its first ones.
SCREEN_ROWS = 4096
MAX_DETERMINATION_COLUMNS = 256
MAX_SUM_COLUMNS = 128

# A column that determines another holds, on average, at least this many rows
# per value: a column of nearly distinct values determines every other column
# of a small table by chance.
MIN_ROWS_PER_DETERMINING_VALUE = 2

# A key with more values than the sample can repeat (a movie id among 100,000
# ratings) is screened on the rows of a random share of its values instead;
# at most this many such keys are, each costing a pass over its column.
MAX_WIDE_KEYS = 32

# Two columns together determine a third (origin and destination, a flight's
# distance): pairs are tried among this many columns of fewest values, whose
# pairs of values hold this many sample rows each on average.
MAX_PAIR_KEY_COLUMNS = 24
MIN_ROWS_PER_PAIR_VALUE = 4
# Pairs whose follower varies hold at most this share of the rows: a flight's
# distance by origin and destination, but for two routes of 0.06% of flights
# that changed their distance. Synthetic rows take each pair's commonest value.
PAIR_EXCEPTIONS = 0.002
PAIR_PRESCREEN_ROWS = 512

# A monotone function of a number of nearly distinct values (log of a wage)
# is told from chance from this many values.
MIN_MONOTONE_VALUES = 20

# An ordering is structure when rows paired at random break it at least this often.
MIN_SHUFFLED_BREAKS = 0.1

# A zero pattern is structure only when the zeros are neither rare nor the rule.
MIN_ZERO_SHARE = 0.01

# Affine relations are found among columns of the standardised sample that
# the others give to within this share of their spread (columns rounded to
# their decimals leave a little).
NULL_SPACE_TOLERANCE = 1e-5


def _screen_rows(n_rows: int, rng: np.random.Generator) -> np.ndarray:
    return np.sort(rng.choice(n_rows, SCREEN_ROWS, replace=False)) if n_rows > SCREEN_ROWS else np.arange(n_rows)


def _key_codes(column: np.ndarray) -> tuple[np.ndarray, int]:
    """Codes of a column's values and their count; a missing cell gets a code
    of its own, so that it keys nothing."""
    missing = np.isnan(column)
    if not missing.any():
        return value_codes(column)
    codes = np.empty(len(column), dtype=np.int64)
    codes[~missing], n_values = value_codes(column[~missing])
    codes[missing] = n_values + np.arange(np.count_nonzero(missing))
    return codes, n_values


class _Screen:
    """Codes of candidate columns on the sample rows and, on demand, on all rows."""

    def __init__(self, encoded: Encoded, candidates: list[int], rows: np.ndarray):
        self.encoded, self.candidates, self.rows = encoded, candidates, rows
        self.codes = np.empty((len(rows), len(candidates)), dtype=np.int64)
        self.distinct = np.empty(len(candidates), dtype=np.int64)
        # Values are counted in the sample: a determining column repeats there too.
        for i, k in enumerate(candidates):
            self.codes[:, i], self.distinct[i] = _key_codes(self.column(i, rows))
        self.complete = np.array([not encoded.has_missing(k) for k in candidates], dtype=bool)
        self.may_key_many = np.array([encoded.codecs[k].library_kind != "continuous" for k in candidates], dtype=bool)
        self._full: dict[int, tuple[np.ndarray, int]] = {}

    def column(self, i: int, rows) -> np.ndarray:
        return self.encoded.feature_as_read(self.candidates[i])[rows]

    def full(self, i: int) -> tuple[np.ndarray, int]:
        """Codes of candidate ``i`` on all rows, and how many values it holds."""
        if i not in self._full:
            self._full[i] = _key_codes(self.encoded.feature_as_read(self.candidates[i]))
        return self._full[i]

    def on_rows(self, rows: np.ndarray) -> np.ndarray:
        return np.column_stack([_key_codes(self.column(i, rows))[0] for i in range(len(self.candidates))])

    def confirmed(self, followers, keys, tolerance: float = 0.0) -> np.ndarray:
        """Which of ``followers`` the ``keys`` (one or two candidates) together determine on all rows."""
        key = self.full(keys[0])[0]
        for other in keys[1:]:
            codes, n_values = self.full(other)
            key = key * (n_values + len(codes)) + codes
        both = np.column_stack([self.full(int(b))[0] for b in followers] + [key])
        return determined_columns(both, len(followers), tolerance)[:-1]


def _find_determinations(screen: _Screen, names: list, lead: int | None,
                         rng: np.random.Generator) -> list[Relation]:
    """``a -> b`` among the candidate columns: screened on the sample, then
    confirmed on all rows. Each column follows the coarsest column that
    determines it and holds at least as many values, ties going to the
    target, then to the earlier column, so a chain (zip code -> state ->
    region) is kept link by link and a one-to-one pair is led by the target."""
    candidates, distinct = screen.candidates, screen.distinct
    n_rows, n_screened = len(screen.encoded.values), len(screen.rows)
    # Coarsest last; among equals the target, then the column read first, leads.
    order = sorted(range(len(candidates)), key=lambda i: (-distinct[i], candidates[i] != lead, i))
    rank = np.empty(len(candidates), dtype=np.int64)
    rank[order] = np.arange(len(candidates))
    max_distinct = n_screened // MIN_ROWS_PER_DETERMINING_VALUE
    leader: dict[int, int] = {}
    wide_keys = 0
    for a in order:
        if distinct[a] < 2:
            continue
        codes = screen.codes
        if distinct[a] > max_distinct:
            # A measurement of many values keys nothing but by a monotone function (found apart).
            if n_rows <= n_screened or wide_keys == MAX_WIDE_KEYS or not screen.may_key_many[a]:
                continue
            full, n_values = screen.full(a)
            if n_values > n_rows // MIN_ROWS_PER_DETERMINING_VALUE:
                continue
            wide_keys += 1
            # The rows of a random share of the key's values: each value's rows all.
            chosen = np.append(rng.random(n_values) < n_screened / n_rows, np.zeros(len(full), dtype=bool))
            codes = screen.on_rows(np.flatnonzero(chosen[full]))
        followers = np.flatnonzero(determined_columns(codes, a) & (rank > rank[a]) & (distinct >= 2)
                                   & screen.complete)
        if followers.size == 0:
            continue
        for b in followers[screen.confirmed(followers, [a])]:
            # Later determinants are coarser (fewer values): they win.
            leader[int(b)] = a
    return [Relation(DETERMINES, names[candidates[b]], (names[candidates[a]],)) for b, a in sorted(leader.items())]


def _distinct_count(codes: np.ndarray, bound: int) -> int:
    """How many values ``codes`` (non-negative, below ``bound``) holds: by
    counting where the bound is within a few times the rows, which on the
    pairs of a small table costs a tenth of a sort."""
    if bound <= 16 * len(codes):
        return int(np.count_nonzero(np.bincount(codes, minlength=bound)))
    return len(np.unique(codes))


def _find_pair_determinations(screen: _Screen, names: list, followed: set) -> list[Relation]:
    """``a, b -> c``: two columns of few values that together, and neither
    alone, determine a third that follows nothing yet."""
    candidates, distinct, codes = screen.candidates, screen.distinct, screen.codes
    max_pairs = len(screen.rows) // MIN_ROWS_PER_PAIR_VALUE
    keys = [i for i in sorted(range(len(candidates)), key=lambda i: (distinct[i], i))
            if 2 <= distinct[i] and screen.complete[i]][:MAX_PAIR_KEY_COLUMNS]
    open_followers = np.array([names[k] not in followed for k in candidates]) & (distinct >= 2) & screen.complete
    alone = {a: determined_columns(codes, a) for a in keys}
    found: dict[int, tuple[int, int]] = {}
    for a, b in itertools.combinations(sorted(keys), 2):
        pair = codes[:, a] * (int(codes[:, b].max()) + 1) + codes[:, b]
        n_pairs = _distinct_count(pair, int(distinct[a]) * int(distinct[b]))
        if n_pairs > max_pairs or n_pairs <= max(distinct[a], distinct[b]):
            continue
        # The follower is the finer column: a pair of a destination and its
        # distance also determines the origin, which takes them apart.
        finer = distinct >= max(distinct[a], distinct[b])
        tried = np.flatnonzero(open_followers & finer & ~alone[a] & ~alone[b])
        tried = np.array([c for c in tried if c not in (a, b) and c not in found], dtype=np.intp)
        if tried.size == 0:
            continue
        # A few hundred rows let most columns go before the whole sample is read.
        few = slice(0, PAIR_PRESCREEN_ROWS)
        tried = tried[determined_columns(np.column_stack([codes[few][:, tried], pair[few]]), len(tried),
                                         2 * PAIR_EXCEPTIONS)[:-1]]
        if tried.size == 0:
            continue
        followers = tried[determined_columns(np.column_stack([codes[:, tried], pair]), len(tried),
                                             PAIR_EXCEPTIONS)[:-1]]
        if followers.size:
            for c in followers[screen.confirmed(followers, [a, b], PAIR_EXCEPTIONS)]:
                found[int(c)] = (a, b)
    return [Relation(DETERMINES, names[candidates[c]], (names[candidates[a]], names[candidates[b]]))
            for c, (a, b) in sorted(found.items())]


# A column of labels is mostly fixed by another of more labels (a plane's
# manufacturer by its model, but for the models registered under two
# spellings of their maker: 8% of 3,322 planes) where at most this share of
# the rows is off its key's commonest label, and the labels paired with the
# keys at random would leave at least MIN_CHANCE_FACTOR times as many off.
# The key holds MIN_ROWS_PER_MOSTLY_KEY rows per label on average, and keys
# and followers are tried among at most MAX_MOSTLY_COLUMNS columns of labels.
MOSTLY_EXCEPTIONS = 0.1
MIN_CHANCE_FACTOR = 4
MIN_ROWS_PER_MOSTLY_KEY = 10
MAX_MOSTLY_COLUMNS = 32


def _mostly_follows(key: np.ndarray, follower: np.ndarray, rng: np.random.Generator) -> bool:
    """Whether codes ``follower`` are mostly fixed by codes ``key``, but not wholly."""
    off = off_commonest(key, follower)
    return 0 < off <= MOSTLY_EXCEPTIONS * len(key) and \
        off_commonest(key, rng.permutation(follower)) >= MIN_CHANCE_FACTOR * off


def _find_mostly_determined(screen: _Screen, names: list, followed: set,
                            rng: np.random.Generator) -> list[Relation]:
    """``a ~> b``: a column of labels that a column of more labels fixes in
    most rows and chance would not, screened on the sample and confirmed on
    all rows; each follows the coarsest such key."""
    candidates, distinct, codecs = screen.candidates, screen.distinct, screen.encoded.codecs
    labels = [i for i in range(len(candidates)) if codecs[candidates[i]].labels is not None
              and codecs[candidates[i]].clock is None and screen.complete[i] and distinct[i] >= 2]
    labels = labels[:MAX_MOSTLY_COLUMNS]
    n_screened = len(screen.rows)
    keys = sorted((a for a in labels if distinct[a] * MIN_ROWS_PER_MOSTLY_KEY <= n_screened),
                  key=lambda a: (distinct[a], a))
    found: dict[int, int] = {}
    for a in keys:
        for b in labels:
            if b == a or b in found or distinct[b] >= distinct[a] or names[candidates[b]] in followed:
                continue
            if _mostly_follows(screen.codes[:, a], screen.codes[:, b], rng) and \
                    _mostly_follows(screen.full(a)[0], screen.full(b)[0], rng):
                found[b] = a
    return [Relation(MOSTLY, names[candidates[b]], (names[candidates[a]],)) for b, a in sorted(found.items())]


def _find_monotone(encoded: Encoded, candidates: list[int], rows: np.ndarray, lead: int | None) -> list[Relation]:
    """``a -> b`` between numbers of nearly distinct values where ``b`` is a
    strictly monotone function of ``a`` (``wage -> logwage``), the target or
    else the earlier column leading."""
    values, names = encoded.values, encoded.feature_names
    max_distinct = len(rows) // MIN_ROWS_PER_DETERMINING_VALUE
    wide = [k for k in candidates if max(max_distinct, MIN_MONOTONE_VALUES) < len(np.unique(values[rows, k]))]
    if len(wide) < 2:
        return []

    def monotone(a: int, others: list[int], at) -> np.ndarray:
        ordered = values[at][:, [a, *others]]
        ordered = ordered[np.argsort(ordered[:, 0], kind="stable")]
        with np.errstate(over="ignore", invalid="ignore"):
            steps, follows = np.diff(ordered[:, :1], axis=0), np.diff(ordered[:, 1:], axis=0)
        tied = (steps != 0) | (follows == 0)
        return tied.all(axis=0) & ((follows[steps[:, 0] > 0] > 0).all(axis=0)
                                   | (follows[steps[:, 0] > 0] < 0).all(axis=0))

    found, taken = [], set()
    for i, a in enumerate(wide):
        others = [b for b in wide[i + 1:] if b not in taken]
        if a in taken or not others:
            continue
        screened = np.array(others)[monotone(a, others, rows)]
        for b in screened[monotone(a, list(screened), slice(None))] if screened.size else ():
            key, follower = (b, a) if b == lead else (a, b)
            found.append(Relation(DETERMINES, names[follower], (names[key],)))
            taken.add(follower)
    return found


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


def _dependences(gram: np.ndarray) -> np.ndarray:
    """One vector per column of a sample that the others give to within
    ``NULL_SPACE_TOLERANCE`` of its spread (``gram``: their standardised
    Gram matrix): 1 at that column, minus its factors on the independent
    columns. Columns are taken as independent greedily, the one the taken
    ones explain least first (a pivoted Cholesky factorisation), so
    relations on disjoint columns come apart."""
    residual = gram.copy()
    scale = np.diag(gram).max()
    independent: list[int] = []
    for _ in range(len(gram)):
        left = np.diag(residual).copy()
        left[independent] = -np.inf
        j = int(np.argmax(left))
        if left[j] <= NULL_SPACE_TOLERANCE**2 * scale:
            break
        independent.append(j)
        pivot = residual[:, j] / np.sqrt(residual[j, j])
        residual -= np.outer(pivot, pivot)
    dependent = [j for j in range(len(gram)) if j not in independent]
    if not dependent:
        return np.zeros((0, len(gram)))
    factors = np.linalg.solve(gram[np.ix_(independent, independent)], gram[np.ix_(independent, dependent)])
    vectors = np.zeros((len(dependent), len(gram)))
    vectors[np.arange(len(dependent)), dependent] = 1.0
    vectors[:, independent] = -factors.T
    return vectors


def _simple(value: float, tolerance: float = 1e-6) -> float:
    """``value``, or the fraction of small denominator it is to within
    ``tolerance`` of its size (rounding's error)."""
    fraction = float(Fraction(value).limit_denominator(MAX_WRITTEN_DENOMINATOR))
    return fraction if abs(fraction - value) <= tolerance * max(abs(value), 1.0) else value


def _find_affine(encoded: Encoded, candidates: list[int], rows: np.ndarray) -> list[Relation]:
    """``c = a + b + ...`` and affine relations with factors and a constant
    among the complete number columns: the linear dependences of their
    standardised sample, each solved for the column whose sign stands alone
    (a total against its parts), confirmed on all rows to ``c``'s decimals."""
    values = encoded.values
    sample = values[rows][:, candidates]
    # Numbers near the largest double have no finite spread: they take no part.
    with np.errstate(over="ignore", invalid="ignore"):
        spread = sample.std(axis=0)
        varying = np.isfinite(spread) & (spread > 1e-12 * np.maximum(np.abs(sample.mean(axis=0)), 1.0))
    columns = [k for k, keep in zip(candidates, varying) if keep]
    if len(columns) < 2 or len(rows) < len(columns) + 8:
        return []
    sample, spread = sample[:, varying], spread[varying]
    standard = (sample - sample.mean(axis=0)) / spread
    found = []
    for vector in _dependences(standard.T @ standard):
        vector = vector / np.abs(vector).max()
        support = np.flatnonzero(np.abs(vector) > 1e-6)
        if support.size < 2:
            continue
        raw = vector[support] / spread[support]
        alone = [j for j in range(support.size) if np.sum(np.sign(raw) == np.sign(raw[j])) == 1]
        result = alone[0] if len(alone) == 1 else support.size - 1
        parts = [j for j in range(support.size) if j != result]
        relation = _confirmed_affine(encoded, columns[support[result]], [columns[support[j]] for j in parts],
                                     rows)
        if relation is not None:
            found.append(relation)
    return found


# A factor fitted through rounded parts is taken for a simple fraction it is
# this close to, when the relation then holds within the parts' rounding.
SIMPLE_FACTOR_TOLERANCE = 1e-4


def _confirmed_affine(encoded: Encoded, result: int, parts: list[int], rows: np.ndarray) -> Relation | None:
    """The affine relation of ``result`` on ``parts`` fitted on the sample,
    its factors made simple where they are, if it holds in every row."""
    values, names, codecs = encoded.values, encoded.feature_names, encoded.codecs
    design = np.column_stack([values[rows][:, parts], np.ones(len(rows))])
    fitted = np.linalg.lstsq(design, values[rows, result], rcond=None)[0]
    half_unit = half_unit_of(codecs[result].decimals)
    # Simple factors hold within the parts' rounding too (a total written to
    # more places than its parts, fitted to a factor of 1.0000012); the
    # fitted ones only within the result's. The simplest that holds is taken.
    candidates = []
    for tolerance in (SIMPLE_FACTOR_TOLERANCE, 1e-6):
        simple = np.array([_simple(c, tolerance) for c in fitted])
        candidates.append((simple, sum_half_unit(values[:, result], codecs[result].decimals,
                                                 [codecs[k].decimals for k in parts], simple[:-1])))
    for coefficients, half_unit in (*candidates, (fitted, half_unit)):
        with np.errstate(over="ignore", invalid="ignore"):
            computed = values[:, parts] @ coefficients[:-1] + coefficients[-1]
        if rounded_holds(values[:, result], computed, half_unit).all():
            weights, constant = coefficients[:-1], float(coefficients[-1])
            plain = np.all(weights == 1.0) and constant == 0.0
            return Relation(SUM, names[result], tuple(names[k] for k in parts),
                            None if plain else tuple(map(float, weights)), constant)
    return None


def _find_sums(columns: list[np.ndarray], names: list, decimals: list, rows: np.ndarray,
               followed: set) -> list[Relation]:
    """``c = a + b`` among ``columns`` (named ``names``, recorded to their
    ``decimals``), ``c`` none of the ``followed`` columns, within the
    rounding ``sum_half_unit`` allows: every triple is tried on one row, the
    survivors on ``rows``, the last ones on all rows."""
    kept = [i for i, column in enumerate(columns) if np.any(column[rows] != 0)]
    if len(kept) < 3:
        return []
    columns, names, decimals = [columns[i] for i in kept], [names[i] for i in kept], [decimals[i] for i in kept]
    half_units = np.array([half_unit_of(d) for d in decimals])
    screened = np.column_stack([column[rows] for column in columns])
    found: list[Relation] = []
    taken: set[int] = set()
    # Pairs (a < b), every total c; a triple must hold on the first row to be
    # tried further, within the most rounding it may show.
    a_index, b_index = np.triu_indices(len(columns), k=1)
    first = screened[0]
    most = half_units[None, :] + (half_units[a_index] + half_units[b_index])[:, None]
    holds = rounded_holds(first[None, :], (first[a_index] + first[b_index])[:, None], most)
    for pair, c in zip(*np.nonzero(holds)):
        a, b = int(a_index[pair]), int(b_index[pair])
        if c in (a, b) or c in taken or names[c] in followed:
            continue
        if not rounded_holds(screened[:, c], screened[:, a] + screened[:, b], most[pair, c]).all():
            continue
        half_unit = sum_half_unit(columns[c], decimals[c], [decimals[a], decimals[b]], (1.0, 1.0))
        if rounded_holds(columns[c], columns[a] + columns[b], half_unit).all():
            found.append(Relation(SUM, names[c], (names[a], names[b])))
            taken.add(int(c))
    return found


# Clock times written HHMM (0-2400, the last two digits below 60) reach past
# this, and at most this many such columns are tried as results and starts.
MIN_CLOCK_MAXIMUM = 1000
MAX_CLOCK_COLUMNS = 8


def _is_clock(column: np.ndarray) -> bool:
    present = column[~np.isnan(column)]
    return len(present) > 0 and present.max() >= MIN_CLOCK_MAXIMUM and present.max() <= 2400 \
        and present.min() >= 0 and bool(np.all(present == np.rint(present))) and bool(np.all(present % 100 < 60))


def _find_clock_sums(columns: list[np.ndarray], names: list, rows: np.ndarray, followed: set) -> list[Relation]:
    """``t = clock(s + m)``: a clock time (HHMM) ``m`` whole minutes after
    another, past midnight as the clock turns (a departure, its scheduled
    time and its delay), missing exactly where a source is. Each pair of
    clock columns is tried against every column of whole numbers on
    ``FEW_ROWS`` sample rows at once, the survivors on the sample, the last
    on all rows."""
    # The sample lets most columns go before a pass over all rows.
    clocks = [i for i, column in enumerate(columns) if _is_clock(column[rows]) and _is_clock(column)]
    clocks = clocks[:MAX_CLOCK_COLUMNS]
    if len(clocks) < 2:
        return []
    whole = np.array([i for i, column in enumerate(columns) if _varies(column[rows])
                      and np.all(np.isnan(column[rows]) | (column[rows] == np.rint(column[rows])))], dtype=np.intp)
    few = rows[:FEW_ROWS]
    found = []
    for t, start in itertools.permutations(clocks, 2):
        if names[t] in followed or any(relation.column == names[t] for relation in found):
            continue
        needed = (clock_minutes(columns[t][few]) - clock_minutes(columns[start][few])) % 1440
        minutes = np.column_stack([columns[m][few] for m in whole]) % 1440
        holding = (np.isnan(needed)[:, None] | np.isnan(minutes) | (minutes == needed[:, None])).all(axis=0)
        for m in whole[holding]:
            if m in (t, start):
                continue
            midnight = 2400.0 if np.nanmin(columns[t]) > 0 else 0.0
            if _clock_holds(columns[t][rows], columns[start][rows], columns[m][rows], midnight) and \
                    _clock_holds(columns[t], columns[start], columns[m], midnight):
                found.append(Relation(CLOCK, names[t], (names[start], names[m])))
                break
    return found


def _clock_holds(result: np.ndarray, start: np.ndarray, minutes: np.ndarray, midnight: float) -> bool:
    """Whether ``result`` is the clock time ``minutes`` after ``start`` where
    both are present, and missing exactly where one is not."""
    sources_missing = np.isnan(start) | np.isnan(minutes)
    if not np.array_equal(np.isnan(result), sources_missing) or sources_missing.all():
        return False
    present = ~sources_missing
    return bool(np.array_equal(clock_after(start[present], minutes[present], midnight), result[present]))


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
    half_units = np.array([half_unit_of(decimals[i]) for i in kept])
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
                computed = computed_values(kind, np.column_stack(sources))
            if not rounded_holds(values, computed, half_units[result]).all():
                return
        found.append((half_units[result], Relation(kind, names[result], (names[x], names[y]))))
        taken.add(result)

    a_index, b_index = np.triu_indices(len(columns), k=1)
    products = (first[a_index] * first[b_index])[:, None]  # [pair, c]
    pairs, totals = np.nonzero(rounded_holds(first[None, :], products, half_units[None, :]))
    for result, x, y in _holding_on_few_rows(PRODUCT, screened, totals, a_index[pairs], b_index[pairs], half_units):
        confirm(PRODUCT, result, x, y)
    with np.errstate(divide="ignore", invalid="ignore"):
        quotients = (first[:, None] / first[None, :])[:, :, None]  # [c, b, a]: a = c / b
    dividends, divisors, ratios = np.nonzero(rounded_holds(first[None, None, :], quotients,
                                                            half_units[None, None, :]))
    for result, x, y in _holding_on_few_rows(RATIO, screened, ratios, dividends, divisors, half_units):
        confirm(RATIO, result, x, y)
    return [relation for _, relation in sorted(found, key=lambda found_one: found_one[0])]


# Triples a product or ratio holds for on a row are tried on this many more
# rows at once before each is confirmed alone: rounded columns of a wide table
# meet on one row by chance thousands of times. Those left are tried on
# MORE_ROWS rows, TRIPLES_AT_ONCE at a time: columns of small counts (a
# baseball season's) meet on the first few rows thousands of times as well,
# and each confirmed alone costs a pass over the sample.
FEW_ROWS = 16
MORE_ROWS = 256
TRIPLES_AT_ONCE = 4096


def _holding_on_few_rows(kind: str, screened: np.ndarray, results: np.ndarray, xs: np.ndarray, ys: np.ndarray,
                         half_units: np.ndarray) -> list[tuple[int, int, int]]:
    """The triples (result, x, y) of columns of ``screened`` for which
    ``result`` is ``x * y`` (``x / y``) on its first ``FEW_ROWS`` rows, then
    on its first ``MORE_ROWS``."""
    holding = _holding_on_rows(kind, screened[:FEW_ROWS].T, results, xs, ys, half_units)
    results, xs, ys = results[holding], xs[holding], ys[holding]
    more = screened[:MORE_ROWS].T  # [column, row]
    holding = np.concatenate([_holding_on_rows(kind, more, results[at:at + TRIPLES_AT_ONCE],
                                               xs[at:at + TRIPLES_AT_ONCE], ys[at:at + TRIPLES_AT_ONCE], half_units)
                              for at in range(0, len(results), TRIPLES_AT_ONCE)] or [np.zeros(0, dtype=bool)])
    return [(int(r), int(x), int(y)) for r, x, y in zip(results[holding], xs[holding], ys[holding])]


def _holding_on_rows(kind: str, rows: np.ndarray, results: np.ndarray, xs: np.ndarray, ys: np.ndarray,
                     half_units: np.ndarray) -> np.ndarray:
    """Whether ``result`` is ``x * y`` (``x / y``) on every one of ``rows`` ([column, row])."""
    with np.errstate(divide="ignore", invalid="ignore"):
        computed = computed_values(kind, np.stack([rows[xs], rows[ys]], axis=1))
    return rounded_holds(rows[results], computed, half_units[results][:, None]).all(axis=1)


def find_relations(table, *, random_state=0, target=None) -> list[Relation]:
    """The exact relations the feature columns of ``table`` (a table
    ``glem.expand`` takes, or its ``Encoded`` form) hold in every row
    (sums, products and ratios where their cells are present, and missing
    exactly where a source is; a key's missing cells determine nothing;
    other columns with missing cells take no part), one per following column,
    in the order they are applied, orderings last. A ``target`` column leads
    the pairs of columns that determine each other."""
    encoded = table if isinstance(table, Encoded) else Encoded(table, missing="keep")
    names = encoded.feature_names
    n_rows = len(encoded.values)
    if n_rows < 2 * MIN_ROWS_PER_DETERMINING_VALUE:
        return []
    lead = None if target is None else encoded.feature_index(target)
    complete = [k for k in range(encoded.n_features) if not encoded.has_missing(k)]
    codecs = encoded.codecs
    numbers = [k for k in complete if codecs[k].labels is None]
    scalars = [k for k in numbers if codecs[k].clock is None]
    rng = np.random.default_rng(random_state)
    rows = _screen_rows(n_rows, rng)
    # Joined texts first: a column of them follows its parts before any key.
    found = _find_joined(encoded, rows)
    found += _find_calendar_parts(encoded, complete, rows)
    found += _find_affine(encoded, scalars[:MAX_SUM_COLUMNS], rows)
    screen = _Screen(encoded, list(range(encoded.n_features))[:MAX_DETERMINATION_COLUMNS], rows)
    found += _find_determinations(screen, names, lead, rng)
    found += _find_monotone(encoded, scalars[:MAX_SUM_COLUMNS], rows, lead)
    # Sums, products and ratios are looked for among the numbers as read, missing cells and all.
    summable = [k for k in range(encoded.n_features) if codecs[k].library_kind in ("continuous", "integer")
                and codecs[k].labels is None][:MAX_SUM_COLUMNS]
    as_read = [encoded.feature_as_read(k) for k in summable]
    summable_names = [names[k] for k in summable]
    found += _find_sums(as_read, summable_names, [codecs[k].decimals for k in summable], rows,
                        {relation.column for relation in found})
    found += _find_clock_sums(as_read, summable_names, rows, {relation.column for relation in found})
    # Steps of a date column scale nothing: they are no factor, product or ratio.
    scalar = [i for i, k in enumerate(summable) if codecs[k].clock is None]
    found += _find_products_and_ratios([as_read[i] for i in scalar], [summable_names[i] for i in scalar],
                                       [codecs[summable[i]].decimals for i in scalar], rows)
    # Last of the numbers': a column zero where its product or ratio is follows that instead.
    found += _find_zero_patterns(encoded.values, names, numbers)
    found += _find_pair_determinations(screen, names, {relation.column for relation in one_per_column(found)})
    found += _find_mostly_determined(screen, names, {relation.column for relation in one_per_column(found)}, rng)
    # Weakest: a day that another column determines follows that, and a
    # number follows a label where the label fixes it.
    found += _find_month_days(encoded, scalars)
    found += _find_implications(encoded, complete, rows)
    kept = one_per_column(found)
    involved = {relation.column for relation in kept} | {source for relation in kept for source in relation.sources}
    return kept + _find_orders(encoded, [k for k in numbers if names[k] not in involved], rows)


# A label implies a constant of a number column (no card, no spending) where
# it holds at least this many rows, and rows of the other labels would hold
# the constant that often by chance at most this rarely.
MIN_IMPLYING_ROWS = 20
MAX_IMPLIED_BY_CHANCE = 1e-6
# Labels are tried among at most this many columns of at most this many labels.
MAX_IMPLYING_LABELS = 64


def _find_implications(encoded: Encoded, complete: list[int], rows: np.ndarray) -> list[Relation]:
    """``a == "x" -> b == 0`` (also ``a in ("x", "y") -> b == 0``): number
    columns constant over the rows of some labels of a column of labels and
    varying over the others', screened on the sample (each column of labels
    sorted once, every number column's range taken over each label's rows,
    chance ruled out there), then confirmed on all rows, at most
    ``MAX_IMPLICATION_CHECKS`` of them. A number column follows the column of
    labels whose implying labels hold most rows."""
    values, names, codecs = encoded.values, encoded.feature_names, encoded.codecs
    labelled = [k for k in complete if codecs[k].labels is not None and codecs[k].clock is None
                and 1 < len(codecs[k].labels) <= MAX_IMPLYING_LABELS][:MAX_TEXT_COLUMNS]
    numbers = np.array([k for k in complete if codecs[k].labels is None][:MAX_DETERMINATION_COLUMNS], dtype=np.intp)
    if not labelled or not numbers.size:
        return []
    sample = values[rows]
    best: dict[int, tuple[int, Relation]] = {}
    checks = 0
    for a in labelled:
        order = np.argsort(sample[:, a], kind="stable")
        codes, ordered = sample[order, a], sample[order][:, numbers]
        starts = np.flatnonzero(np.concatenate([[True], codes[1:] != codes[:-1]]))
        sizes = np.diff(np.append(starts, len(codes)))
        constant = np.minimum.reduceat(ordered, starts, axis=0) == np.maximum.reduceat(ordered, starts, axis=0)
        constant &= (sizes >= MIN_IMPLYING_ROWS)[:, None]
        for j in np.flatnonzero(constant.any(axis=0) & ~constant.all(axis=0)):
            b = int(numbers[j])
            # The constant most labels hold, and those labels.
            held, groups = np.unique(ordered[starts[constant[:, j]], j], return_counts=True)
            value = float(held[np.argmax(groups)])
            implying = codes[starts[constant[:, j]]][ordered[starts[constant[:, j]], j] == value]
            if checks == MAX_IMPLICATION_CHECKS or not _implied_rows(sample, a, b, implying, value):
                continue
            checks += 1
            support = _implied_rows(values, a, b, implying, value)
            if support > best.get(b, (0, None))[0]:
                labels = tuple(str(label) for label in codecs[a].labels[implying.astype(np.intp)])
                best[b] = (support, Relation(IMPLIES, names[b], (names[a],), constant=value, when=labels))
    return [best[k][1] for k in sorted(best)]


# Implications screened on the sample are confirmed on all rows, a pass over
# them each, up to this many.
MAX_IMPLICATION_CHECKS = 64


def _implied_rows(values: np.ndarray, a: int, b: int, codes: np.ndarray, constant: float) -> int:
    """How many rows of ``values`` hold one of the labels ``codes`` of
    column ``a``, where every such row holds ``constant`` in column ``b``;
    0 where one does not, where they are too few or all the rows, or where
    the others' rows hold the constant often enough for chance to explain it."""
    implying = np.isin(values[:, a], codes)
    n_implying = int(np.count_nonzero(implying))
    if n_implying < MIN_IMPLYING_ROWS or n_implying == len(values) or np.any(values[implying, b] != constant):
        return 0
    by_chance = float(np.mean(values[~implying, b] == constant))
    if by_chance == 1.0 or n_implying * np.log(max(by_chance, 1e-300)) > np.log(MAX_IMPLIED_BY_CHANCE):
        return 0
    return n_implying


# Joined texts are looked for among at most this many columns of labels.
MAX_TEXT_COLUMNS = 64


def _find_joined(encoded: Encoded, rows: np.ndarray) -> list[Relation]:
    """``c = a + " " + b``: a column of labels (identifiers' included) whose
    text is two others' joined by one of ``SEPARATORS``, in every row where
    the three are present and missing where a part is. Each pair is tried on
    one sample row, the survivors on the sample, the last on all rows."""
    names = encoded.text_columns()[:MAX_TEXT_COLUMNS]
    sample = {name: encoded.texts(name, rows) for name in names}
    # Pairs are screened on a row with every text present, where there is one.
    complete = np.logical_and.reduce([~np.equal(column, None) for column in sample.values()]) if names else []
    at = int(np.argmax(complete)) if len(complete) else 0
    first = {name: column[at] for name, column in sample.items()}
    varying = [name for name in names if len(set(sample[name]) - {None}) > 1]
    found, followed = [], set()
    for c in names:
        whole = first[c]
        for a, b in itertools.permutations(varying, 2):
            if c in (a, b) or c in followed or whole is None or first[a] is None or first[b] is None \
                    or len(first[a]) + len(first[b]) > len(whole) \
                    or not whole.startswith(first[a]) or not whole.endswith(first[b]):
                continue
            separator = whole[len(first[a]):len(whole) - len(first[b])]
            if separator not in SEPARATORS or separator == "" and not (first[a] and first[b]):
                continue
            relation = Relation(JOINED, c, (a, b), separator=separator)
            if not joined_breaks(relation, sample).any() and \
                    not joined_breaks(relation, {name: encoded.texts(name) for name in (a, b, c)}).any():
                found.append(relation)
                followed.add(c)
                break
    return found


def joined_breaks(relation: Relation, texts: dict) -> np.ndarray:
    """Whether each row breaks a joined relation (``texts``: each column's
    text, None where missing): its text is not its parts' joined, or it is
    present where a part is missing."""
    parts = [texts[name] for name in relation.by]
    missing = np.logical_or.reduce([np.equal(part, None) for part in parts])
    whole = texts[relation.column]
    whole_missing = np.equal(whole, None)
    differs = joined_texts(parts, relation.separator) != joined_texts([whole], "")
    return np.where(missing, ~whole_missing, whole_missing | differs)


# Years a column of years may hold, for the leap days of its Februaries.
YEARS = (1000, 3000)


def _find_month_days(encoded: Encoded, candidates: list[int]) -> list[Relation]:
    """``d <= days_in_month(y, m)``: a column of days of the month (1 to 29,
    30 or 31) that never passes its month's end, given a column of months
    (1-12) and, where one keeps it through the leap days, of years."""
    values, names, codecs = encoded.values, encoded.feature_names, encoded.codecs

    def whole_between(k: int, low: float, high: float) -> bool:
        observed = codecs[k].observed
        return low <= observed[0] and observed[-1] <= high and bool(np.all(values[:, k] == np.rint(values[:, k])))

    days = [k for k in candidates if codecs[k].observed[-1] >= 29 and whole_between(k, 1, 31)]
    months = [k for k in candidates if codecs[k].observed[-1] > codecs[k].observed[0] and whole_between(k, 1, 12)]
    years = [k for k in candidates if whole_between(k, *YEARS)]
    found = []
    for d in days:
        for m in (m for m in months if m != d and (values[:, d] <= days_in_month(values[:, m])).all()):
            year = next((y for y in years if y not in (d, m)
                         and (values[:, d] <= days_in_month(values[:, m], values[:, y])).all()), None)
            found.append(Relation(DAYS, names[d], (names[m],) if year is None else (names[year], names[m])))
            break
    return found


def _find_orders(encoded: Encoded, candidates: list[int], rows: np.ndarray) -> list[Relation]:
    """``a <= b`` between number columns of one kind and grid that holds in
    every row but ``ORDER_EXCEPTIONS`` of them and not by their ranges
    alone, each pair only when no third column lies between them
    (``a <= b <= c`` is two relations); then sums of two or more columns at
    most another (``_find_sum_orders``), and of the pairs only those no such
    sum already bounds."""
    values, names, codecs = encoded.values, encoded.feature_names, encoded.codecs
    grid = [(codecs[k].library_kind, codecs[k].decimals, codecs[k].clock) for k in candidates]
    sample = values[rows][:, candidates]
    low = np.array([codecs[k].observed[0] for k in candidates])
    high = np.array([codecs[k].observed[-1] for k in candidates])
    allowed, screen_allowed = _allowed_breaks(len(values), len(rows))
    below = np.zeros((len(candidates), len(candidates)), dtype=bool)
    for a in range(len(candidates)):
        screened = (sample[:, [a]] > sample).sum(axis=0) <= screen_allowed
        for b in np.flatnonzero(screened):
            below[a, b] = a != b and grid[a] == grid[b] and np.count_nonzero(
                values[:, candidates[a]] > values[:, candidates[b]]) <= allowed
    # Equal columns, and pairs whose ranges keep them apart, need no keeping;
    # nor does an order the columns' values keep by themselves: one that rows
    # paired at random would break rarely holds in every row by chance.
    shuffled = sample[::-1]
    breaks = np.stack([(sample[:, [a]] > shuffled).mean(axis=0) for a in range(len(candidates))]) \
        if candidates else below
    ordered = below & ~below.T & (high[:, None] > low[None, :]) & (breaks >= MIN_SHUFFLED_BREAKS)
    between = (below.astype(np.int64) @ below.astype(np.int64)) > 0
    sums = _find_sum_orders(encoded, candidates, rows, below)
    bounded = {(part, c) for parts, c in sums for part in parts}
    pairs = [Relation(ORDER, names[candidates[b]], (names[candidates[a]],))
             for a, b in zip(*np.nonzero(ordered & ~between)) if (a, b) not in bounded]
    return pairs + [Relation(ORDER, names[candidates[c]], tuple(names[candidates[part]] for part in parts))
                    for parts, c in sums]


# An ordering may be broken by a few rows, as a pair of keys may: one house
# of 2,930 was remodelled before it was built, and 4 of 2,784 seasons count
# more wins and losses than games. Synthetic rows keep it in every row.
ORDER_EXCEPTIONS = 0.002


def _allowed_breaks(n_rows: int, n_screened: int) -> tuple[int, int]:
    """Rows that may break an ordering among all rows, and among the sample
    screened (twice the share: a sample may hold more of them than its share)."""
    return int(ORDER_EXCEPTIONS * n_rows), int(2 * ORDER_EXCEPTIONS * n_screened)


# A sum at most another column is structure when the sum of its non-zero
# parts reaches it in at least this share of the rows (wins and losses make
# the games of 64% of seasons, ties the rest). A sum that stays below it by a
# margin (earned runs and a rank below the runs allowed) holds by the
# columns' sizes alone, and one whose second part is mostly zero (open
# credit lines and delinquent accounts at most the credit lines) reaches it
# only where the first alone does: an ordering of two columns padded.
MIN_REACHED_SHARE = 0.01


def _grid_of(codec) -> int:
    """A number column's decimals; a few whole numbers (season lengths) on
    the grid of whole numbers, and any other column on none (-99)."""
    if codec.decimals is not None:
        return codec.decimals
    whole = codec.library_kind == "categorical" and np.all(codec.observed == np.rint(codec.observed))
    return 0 if whole else -99


# A sum ordering takes in further parts while it still holds and they reach
# the bound (a + b + c <= d), up to this many parts, from at most this many
# seeds: the pairs that hold, tightest first. Each part added costs a pass
# over the few rows for every column of its grid and over the sample for
# the survivors.
MAX_SUM_ORDER_PARTS = 8
MAX_SUM_ORDER_SEEDS = 64


def _find_sum_orders(encoded: Encoded, candidates: list[int], rows: np.ndarray,
                     below: np.ndarray) -> list[tuple[tuple[int, ...], int]]:
    """``a + b [+ ...] <= c`` (the parts and ``c``: positions in
    ``candidates``) among columns of counts or amounts (none below zero) of
    one grid that holds in every row but ``ORDER_EXCEPTIONS`` of them, that
    its non-zero parts reach in some rows, that rows paired at random would
    break, and that no column between the sum and ``c`` implies (``below``:
    the pair orderings that hold). Each pair is tried on ``FEW_ROWS`` sample
    rows at once and the survivors on the sample; each pair that holds then
    takes in parts (``_widest_sum``), and the sum is confirmed on all rows."""
    values, codecs = encoded.values, encoded.codecs
    counts = [i for i, k in enumerate(candidates) if codecs[k].observed[0] >= 0 and codecs[k].clock is None]
    if len(counts) < 3:
        return []
    grid = np.array([_grid_of(codecs[candidates[i]]) for i in counts])
    sample = values[rows][:, [candidates[i] for i in counts]]
    allowed, screen_allowed = _allowed_breaks(len(values), len(rows))
    a_index, b_index = np.triu_indices(len(counts), k=1)
    few = sample[:FEW_ROWS]
    sums = few[:, a_index] + few[:, b_index]  # [row, pair]
    # At most one break among the few rows: an exception rarely falls there twice.
    holding = ((sums[:, :, None] > few[:, None, :]).sum(axis=0) <= 1)  # [pair, c]
    holding &= (grid[a_index] == grid[b_index])[:, None] & (grid[a_index][:, None] == grid[None, :])
    holding[np.arange(len(a_index)), a_index] = False
    holding[np.arange(len(a_index)), b_index] = False
    seeds = []
    for pair, c in zip(*np.nonzero(holding)):
        parts = [int(a_index[pair]), int(b_index[pair])]
        total, column = sample[:, parts].sum(axis=1), sample[:, c]
        if np.count_nonzero(total > column) > screen_allowed or np.mean(total > column[::-1]) < MIN_SHUFFLED_BREAKS:
            continue
        slack = float(np.mean(column - total) / max(float(np.mean(column)), 1e-300))
        seeds.append((slack, parts, int(c)))
    found: list[tuple[tuple[int, ...], int]] = []
    for _, parts, c in sorted(seeds, key=lambda seed: (seed[0], seed[2], seed[1]))[:MAX_SUM_ORDER_SEEDS]:
        same_grid = [x for x in np.flatnonzero(grid == grid[c]) if x != c]
        parts = _widest_sum(sample, parts, c, same_grid, screen_allowed)
        if parts is None or (parts, c) in found or any(set(parts) < set(other) for other, d in found if d == c):
            continue
        full = values[:, [candidates[counts[p]] for p in parts]].sum(axis=1)
        if np.count_nonzero(full > values[:, candidates[counts[c]]]) <= allowed:
            found = [(other, d) for other, d in found if not (d == c and set(other) < set(parts))]
            found.append((parts, c))
    # A column between the sum and c bounds it already: a + b <= d <= c.
    positions = [(tuple(counts[p] for p in parts), counts[c]) for parts, c in found]
    return [(parts, c) for parts, c in positions
            if not any(below[d, c] and d != c and set(parts) <= set(other) for other, d in positions)]


def _widest_sum(sample: np.ndarray, parts: list[int], c: int, eligible: list, screen_allowed: int):
    """``parts`` (sample columns whose sum holds under column ``c``) with the
    columns of ``eligible`` taken in one at a time, each the one that keeps
    the sum under ``c`` and makes it reach ``c`` with every part non-zero in
    the most rows, while that is at least ``MIN_REACHED_SHARE`` of them; the
    parts ascending, or None where the pair itself reaches ``c`` too rarely."""
    column = sample[:, c]
    total = sample[:, parts].sum(axis=1)
    nonzero = (sample[:, parts] != 0).all(axis=1)
    reaches = np.mean(nonzero & rounded_holds(column, total, 0.0)) >= MIN_REACHED_SHARE
    while len(parts) < MAX_SUM_ORDER_PARTS:
        others = np.array([x for x in eligible if x not in parts], dtype=np.intp)
        if not others.size:
            break
        few = slice(0, FEW_ROWS)
        others = others[((total[few, None] + sample[few][:, others]) > column[few, None]).sum(axis=0) <= 1]
        if not others.size:
            break
        with_other = total[:, None] + sample[:, others]
        reached = (rounded_holds(column[:, None], with_other, 0.0) & nonzero[:, None]
                   & (sample[:, others] != 0)).mean(axis=0)
        reached[(with_other > column[:, None]).sum(axis=0) > screen_allowed] = -1.0
        best = int(np.argmax(reached))
        if reached[best] < MIN_REACHED_SHARE:
            break
        parts = [*parts, int(others[best])]
        total, nonzero = with_other[:, best], nonzero & (sample[:, others[best]] != 0)
        reaches = True
    return tuple(sorted(parts)) if reaches else None


def _find_calendar_parts(encoded, candidates: list[int], rows: np.ndarray) -> list[Relation]:
    """``m = month(t)`` and the like: a number column equal in every row to a
    calendar part of a date column's, labels that follow a part other than
    the date (``day_name = weekday(t)``), or a column of whole days that is
    its date (``d = date(t)``)."""
    names, values, codecs = encoded.feature_names, encoded.values, encoded.codecs

    def as_part(k: int, part: str, at) -> np.ndarray | None:
        """Column ``k``'s values at rows ``at`` as ``part`` gives them, or None
        where the column cannot be that part."""
        if part == "date":
            return encoded.calendar_part(k, part, values[at, k]) if encoded.holds_whole_days(k) else None
        return None if codecs[k].clock is not None else values[at, k]

    # Labels, or a few numbers, may follow a part without being it (a day's name, a quarter).
    labelled = [k for k in candidates if codecs[k].labels is not None or codecs[k].library_kind == "categorical"]
    found, followed = [], set()
    dates = [t for t in range(encoded.n_features) if codecs[t].clock is not None and not encoded.has_missing(t)]
    # A zoned column's parts on its own clock first, then on the local clock its hours are written in.
    clocks = [(t, None) for t in dates]
    clocks += [(t, zone) for t in dates if codecs[t].clock.tz is not None
               and (zone := _local_zone(encoded, t, candidates, rows)) is not None]
    wall: dict[tuple, np.ndarray] = {}

    def part_of(t: int, part: str, zone: str | None, at) -> np.ndarray:
        """Column ``t``'s ``part`` on the sample (``at`` is ``rows``) or all
        rows, its times put on the zone's clock once (a conversion costs
        more than a part)."""
        if (t, zone) not in wall:
            wall[t, zone] = encoded.wall_times(t, values[:, t], zone)
        return calendar_part_of(wall[t, zone][at], part)

    # Every part a column is comes before any it follows: 1-7 is the ISO weekday, not a map of the weekday.
    for mapped, (t, zone), part in itertools.product((False, True), clocks, CALENDAR_PARTS):
        screened = part_of(t, part, zone, rows)
        if np.ptp(screened) == 0:
            continue
        by = (names[t], part) if zone is None else (names[t], part, zone)
        if not mapped:
            for k in candidates:
                if k != t and k not in followed and np.array_equal(as_part(k, part, rows), screened):
                    whole = part_of(t, part, zone, slice(None))
                    if np.array_equal(as_part(k, part, slice(None)), whole):
                        found.append(Relation(CALENDAR, names[k], by))
                        followed.add(k)
            continue
        open_labels = [k for k in labelled if k not in followed]
        if part == "date" or not open_labels or \
                len(np.unique(screened)) > len(rows) // MIN_ROWS_PER_DETERMINING_VALUE:
            continue
        codes = np.column_stack([values[rows][:, open_labels], value_codes(screened)[0]])
        for k in np.array(open_labels)[determined_columns(codes, len(open_labels))[:-1]]:
            whole = part_of(t, part, zone, slice(None))
            if len(np.unique(values[rows, k])) > 1 and determined_columns(
                    np.column_stack([values[:, k], value_codes(whole)[0]]), 1)[0]:
                found.append(Relation(CALENDAR, names[k], by))
                followed.add(int(k))
    return found


# Zones that most tables are recorded in, tried first, so that of the zones
# keeping one clock over a table's times (America/Detroit and
# America/New_York) the familiar name is given; then every other, by name.
FAMILIAR_ZONES = ("America/New_York", "America/Chicago", "America/Denver", "America/Los_Angeles",
                  "America/Sao_Paulo", "Europe/London", "Europe/Paris", "Europe/Berlin", "Europe/Moscow",
                  "Asia/Kolkata", "Asia/Shanghai", "Asia/Tokyo", "Australia/Sydney")
# A zone that gives the probe rows' hours is confirmed on the sample; at most this many are.
MAX_ZONE_CHECKS = 8


def _zones_to_try():
    """The familiar zones, then the others by name: listing them reads the
    zone database's folders, done only once the familiar ones fail."""
    import zoneinfo

    yield from FAMILIAR_ZONES
    yield from sorted(zoneinfo.available_timezones() - set(FAMILIAR_ZONES))


def _local_zone(encoded: Encoded, t: int, candidates: list[int], rows: np.ndarray) -> str | None:
    """The time zone on whose clock a column of whole hours (0-23) gives the
    hours of zoned date column ``t`` where ``t``'s own clock does not (times
    stored in UTC, the hour of their departure written locally), one or two
    offsets apart (summer time); None where no column or zone is. Zones are
    tried on a few probe rows (one of each offset, and the first and last
    times), those that pass on the sample."""
    import importlib.util
    import zoneinfo

    # Zoned times come from pandas or Arrow; without pandas their zones are not converted.
    if importlib.util.find_spec("pandas") is None:
        return None
    values, codecs = encoded.values, encoded.codecs
    own = encoded.calendar_part(t, "hour", values[rows, t])
    for k in candidates:
        hours = values[rows, k]
        if codecs[k].clock is not None or codecs[k].labels is not None or not (
                0 <= codecs[k].observed[0] and codecs[k].observed[-1] <= 23) or np.array_equal(hours, own) \
                or np.any(hours != np.rint(hours)):
            continue
        offsets, firsts = np.unique((hours - own) % 24, return_index=True)
        if len(offsets) > 2:
            continue
        probes = np.unique(np.concatenate([firsts, [np.argmin(values[rows, t]), np.argmax(values[rows, t])]]))
        clock = codecs[t].clock
        times = np.asarray(clock.ticks(values[rows[probes], t]), dtype=f"datetime64[{clock.unit}]")
        instants = [time.item().replace(tzinfo=zoneinfo.ZoneInfo("UTC"))
                    for time in wall_clock_in(times, clock.tz, "UTC").astype("datetime64[us]")]
        checks = 0
        for zone in _zones_to_try():
            if checks == MAX_ZONE_CHECKS:
                break
            try:
                local = zoneinfo.ZoneInfo(zone)
            except (zoneinfo.ZoneInfoNotFoundError, ValueError):
                continue
            if any(instant.astimezone(local).hour != hour for instant, hour in zip(instants, hours[probes])):
                continue
            checks += 1
            if np.array_equal(encoded.calendar_part(t, "hour", values[rows, t], zone), hours):
                return zone
    return None
