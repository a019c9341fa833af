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
    A key's missing cell determines nothing.
``"a == 0 <-> b == 0"``
    ``b`` is zero exactly when ``a`` is. Synthetic rows get a zero ``b``
    where ``a`` is zero, and a non-zero one drawn from the column elsewhere.
``"c = a + b"``
    ``c`` is the sum of two or more other columns, computed from them; with
    factors and a constant, an affine function of them
    (``date = year + month / 12 - 1 / 12``). A sum keeps ``c`` in its
    observed range by moving the parts that follow nothing else.
``"c = a * b"``
    ``c`` is the product of two or more other columns (an amount of a price
    and a quantity), computed from them and rounded to ``c``'s decimals.
``"a = c / b"``
    ``a`` is the ratio of two other columns (a unit price of an amount and a
    quantity), computed from them and rounded to ``a``'s decimals.
``"m = month(t)"``
    ``m`` is a calendar part (year, month, day, hour, weekday from Monday 0,
    isoweekday from Monday 1) of the dates and times of ``t``, taken from
    them, or labels that follow one (``day_name = weekday(t)``);
    ``"d = date(t)"``: ``d``, a column of whole days, is the date of ``t``.
``"a <= b"``
    ``a`` is at most ``b`` in every row (a remodelling year and a building
    year); a synthetic row drawn the other way round swaps the two.

A sum, product or ratio also holds in a table with missing cells when it
holds wherever its cells are present and its result is missing exactly where
a source is; synthetic rows then miss the result where they miss a source.

Each relation but an ordering makes one column, the one written last, follow
others; a column follows at most one relation and the relations are applied
in an order where every column a relation reads is final. Callers may
declare relations in the same text (``parse_relation``); declared ones come
first, and one the table's rows break is refused.
"""

from __future__ import annotations

import itertools
import re
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from .encoding import CALENDAR_PARTS, Encoded, nearest_positions

__all__ = ["RELATION_KINDS", "KeptRelations", "Relation", "find_relations", "parse_relation"]

RELATION_KINDS = ("determines", "zeros", "sum", "calendar", "product", "ratio", "order")
DETERMINES, ZEROS, SUM, CALENDAR, PRODUCT, RATIO, ORDER = RELATION_KINDS
# What joins a computed column's sources in its text.
_OPERATORS = {SUM: "+", PRODUCT: "*", RATIO: "/"}
# A factor or constant of an affine relation is written as a fraction when one
# with at most this denominator is it to the last bits (1/12 of a year).
MAX_WRITTEN_DENOMINATOR = 1000


@dataclass(frozen=True)
class Relation:
    """``column`` follows ``by`` as ``kind`` (one of ``RELATION_KINDS``) says;
    a sum with ``factors`` (one per source) and a ``constant`` is affine."""

    kind: str
    column: object
    by: tuple
    factors: tuple | None = None
    constant: float = 0.0

    @property
    def sources(self) -> tuple:
        """The columns ``column`` is computed from (a calendar part's ``by``
        also names the part)."""
        return self.by[:1] if self.kind == CALENDAR else self.by

    @property
    def weights(self) -> np.ndarray:
        """A sum's factor of every source (1 for a plain sum)."""
        return np.ones(len(self.by)) if self.factors is None else np.asarray(self.factors, dtype=np.float64)

    def __str__(self) -> str:
        if self.kind == _KEY:
            return f"{self.column} -> {self.by[0]}"
        if self.kind == DETERMINES:
            return ", ".join(map(str, self.by)) + f" -> {self.column}"
        if self.kind == ZEROS:
            return f"{self.by[0]} == 0 <-> {self.column} == 0"
        if self.kind == CALENDAR:
            return f"{self.column} = {self.by[1]}({self.by[0]})"
        if self.kind == ORDER:
            return f"{self.by[0]} <= {self.column}"
        if self.kind == SUM and (self.factors is not None or self.constant):
            return f"{self.column} = " + _affine_text(self.weights, self.by, self.constant)
        return f"{self.column} = " + f" {_OPERATORS[self.kind]} ".join(map(str, self.by))


def _written_number(value: float) -> tuple[str, str]:
    """A positive number's numerator and denominator as written ("1", "12"; "0.3", "")."""
    fraction = Fraction(value).limit_denominator(MAX_WRITTEN_DENOMINATOR)
    if abs(float(fraction) - value) <= 1e-12 * max(abs(value), 1.0):
        return str(fraction.numerator), "" if fraction.denominator == 1 else str(fraction.denominator)
    return repr(float(value)), ""


def _affine_text(weights: np.ndarray, names: tuple, constant: float) -> str:
    terms = []
    for weight, name in zip(weights, names):
        numerator, denominator = _written_number(abs(weight))
        term = str(name) if numerator == "1" else f"{numerator} * {name}"
        terms.append(("- " if weight < 0 else "+ ") + (term + f" / {denominator}" if denominator else term))
    if constant:
        numerator, denominator = _written_number(abs(constant))
        terms.append(("- " if constant < 0 else "+ ") + numerator + (f" / {denominator}" if denominator else ""))
    text = " ".join(terms)
    return text[2:] if text.startswith("+ ") else "-" + text[1:]


_DETERMINES = re.compile(r"^\s*(.+?)\s*->\s*(.+?)\s*$")
_ZEROS = re.compile(r"^\s*(.+?)\s*==\s*0\s*<->\s*(.+?)\s*==\s*0\s*$")
_ORDER = re.compile(r"^\s*(.+?)\s*(<=|>=)\s*(.+?)\s*$")
_COMPUTED = re.compile(r"^\s*([^=]+?)\s*=\s*(.+?)\s*$")
_CALENDAR = re.compile(r"^\s*([^=]+?)\s*=\s*(" + "|".join(CALENDAR_PARTS) + r")\((.+)\)\s*$")
_NUMBER = r"\d+(?:\.\d*)?(?:[eE][+-]?\d+)?"
_TERM = re.compile(rf"^(?:({_NUMBER})\s*\*\s*)?(.+?)(?:\s*/\s*({_NUMBER}))?$")
_CONSTANT = re.compile(rf"^({_NUMBER})(?:\s*/\s*({_NUMBER}))?$")


def _affine(column, text: str) -> Relation | None:
    """The sum (with factors and a constant: affine) ``text`` writes, or None
    when it is no such sum of named columns."""
    first_sign, text = ("-", text[1:].lstrip()) if text.startswith("-") else ("+", text)
    pieces = re.split(r"\s+([+-])\s+", text)
    names, weights, constant = [], [], 0.0
    for sign, term in zip([first_sign, *pieces[1::2]], pieces[::2]):
        sign = -1.0 if sign == "-" else 1.0
        if match := _CONSTANT.match(term):
            constant += sign * float(match.group(1)) / float(match.group(2) or 1)
            continue
        match = _TERM.match(term)
        if re.search(r"[*/+]", match.group(2)) or match.group(2).startswith("-"):
            return None
        names.append(match.group(2))
        weights.append(sign * float(match.group(1) or 1) / float(match.group(3) or 1))
    if not names or (len(names) == 1 and weights == [1.0] and not constant):
        return None
    plain = all(weight == 1.0 for weight in weights) and not constant
    return Relation(SUM, column, tuple(names), None if plain else tuple(weights), constant)


def parse_relation(text) -> Relation:
    """A relation from its text: ``"a -> b"``, ``"a, b -> c"``,
    ``"a == 0 <-> b == 0"``, ``"c = a + b [+ ...]"`` (with factors and a
    constant: ``"d = y + m / 12 - 1 / 12"``), ``"c = a * b [* ...]"``,
    ``"a = c / b"``, ``"m = month(t)"`` or ``"a <= b"`` (a ``Relation`` is
    returned as it is)."""
    if isinstance(text, Relation):
        return text
    text = str(text)
    if match := _ZEROS.match(text):
        return Relation(ZEROS, match.group(2), (match.group(1),))
    if match := _DETERMINES.match(text):
        keys = tuple(key.strip() for key in match.group(1).split(","))
        if all(keys) and len(set(keys)) == len(keys):
            return Relation(DETERMINES, match.group(2), keys)
    elif match := _ORDER.match(text):
        low, high = (match.group(1), match.group(3)) if match.group(2) == "<=" else (match.group(3), match.group(1))
        if "=" not in low + high:
            return Relation(ORDER, high, (low,))
    if match := _CALENDAR.match(text):
        return Relation(CALENDAR, match.group(1), (match.group(3), match.group(2)))
    if match := _COMPUTED.match(text):
        if (relation := _affine(match.group(1), match.group(2))) is not None:
            return relation
        for kind in (PRODUCT, RATIO):
            parts = tuple(part.strip() for part in match.group(2).split(_OPERATORS[kind]))
            if len(parts) > 1 and all(parts) and (kind != RATIO or len(parts) == 2) \
                    and not any(re.fullmatch(_NUMBER, part) or re.search(r"[*/+]", part) for part in parts):
                return Relation(kind, match.group(1), parts)
    raise ValueError(f"cannot read the relation {text!r}: write 'a -> b' (a determines b; 'a, b -> c': together), "
                     "'a == 0 <-> b == 0' (b is zero exactly when a is), 'c = a + b' (also 'c = 2 * a - b / 3 + 1'), "
                     "'c = a * b', 'a = c / b', 'a <= b' "
                     "or 'm = month(t)' (also year, day, hour, weekday, isoweekday, date)")


# --- Finding them ------------------------------------------------------------------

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
# A monotone function of a number of nearly distinct values (log of a wage)
# is told from chance from this many values.
MIN_MONOTONE_VALUES = 20
# An ordering is structure when rows paired at random break it at least this often.
MIN_SHUFFLED_BREAKS = 0.1
# A zero pattern is structure only when the zeros are neither rare nor the rule.
MIN_ZERO_SHARE = 0.01
# Relative tolerance of a sum: the parts' decimals add exactly in decimal, not
# in binary. A product or ratio may also be rounded to its column's decimals.
SUM_TOLERANCE = 1e-9
# Affine relations are found among columns of the standardised sample that
# the others give to within this share of their spread (columns rounded to
# their decimals leave a little).
NULL_SPACE_TOLERANCE = 1e-6


def _screen_rows(n_rows: int, rng: np.random.Generator) -> np.ndarray:
    return np.sort(rng.choice(n_rows, SCREEN_ROWS, replace=False)) if n_rows > SCREEN_ROWS else np.arange(n_rows)


def _value_codes(column: np.ndarray) -> tuple[np.ndarray, int]:
    codes = np.unique(column, return_inverse=True)[1].ravel()
    return codes, int(codes.max()) + 1 if len(codes) else 0


def _key_codes(column: np.ndarray) -> tuple[np.ndarray, int]:
    """Codes of a column's values and their count; a missing cell gets a code
    of its own, so that it keys nothing."""
    missing = np.isnan(column)
    if not missing.any():
        return _value_codes(column)
    codes = np.empty(len(column), dtype=np.int64)
    codes[~missing], n_values = _value_codes(column[~missing])
    codes[missing] = n_values + np.arange(np.count_nonzero(missing))
    return codes, n_values


def _determined_columns(codes: np.ndarray, by: int) -> np.ndarray:
    """Whether each column of ``codes`` (rows x columns) is a function of column ``by``."""
    order = np.argsort(codes[:, by], kind="stable")
    sorted_codes = codes[order]
    same_group = sorted_codes[1:, by] == sorted_codes[:-1, by]
    changes = (sorted_codes[1:] != sorted_codes[:-1]) & same_group[:, None]
    return ~changes.any(axis=0)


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

    def confirmed(self, followers, keys) -> np.ndarray:
        """Which of ``followers`` the ``keys`` (one or two candidates) together determine on all rows."""
        key = self.full(keys[0])[0]
        for other in keys[1:]:
            codes, n_values = self.full(other)
            key = key * (n_values + len(codes)) + codes
        both = np.column_stack([self.full(int(b))[0] for b in followers] + [key])
        return _determined_columns(both, len(followers))[:-1]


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
        followers = np.flatnonzero(_determined_columns(codes, a) & (rank > rank[a]) & (distinct >= 2)
                                   & screen.complete)
        if followers.size == 0:
            continue
        for b in followers[screen.confirmed(followers, [a])]:
            # Later determinants are coarser (fewer values): they win.
            leader[int(b)] = a
    return [Relation(DETERMINES, names[candidates[b]], (names[candidates[a]],)) for b, a in sorted(leader.items())]


def _find_pair_determinations(screen: _Screen, names: list, followed: set) -> list[Relation]:
    """``a, b -> c``: two columns of few values that together, and neither
    alone, determine a third that follows nothing yet."""
    candidates, distinct, codes = screen.candidates, screen.distinct, screen.codes
    max_pairs = len(screen.rows) // MIN_ROWS_PER_PAIR_VALUE
    keys = [i for i in sorted(range(len(candidates)), key=lambda i: (distinct[i], i))
            if 2 <= distinct[i] and screen.complete[i]][:MAX_PAIR_KEY_COLUMNS]
    open_followers = np.array([names[k] not in followed for k in candidates]) & (distinct >= 2) & screen.complete
    alone = {a: _determined_columns(codes, a) for a in keys}
    found: dict[int, tuple[int, int]] = {}
    for a, b in itertools.combinations(sorted(keys), 2):
        pair = codes[:, a] * (int(codes[:, b].max()) + 1) + codes[:, b]
        n_pairs = len(np.unique(pair))
        if n_pairs > max_pairs or n_pairs <= max(distinct[a], distinct[b]):
            continue
        together = _determined_columns(np.column_stack([codes, pair]), len(candidates))[:-1]
        # The follower is the finer column: a pair of a destination and its
        # distance also determines the origin, which takes them apart.
        finer = distinct >= max(distinct[a], distinct[b])
        followers = np.flatnonzero(together & open_followers & finer & ~alone[a] & ~alone[b])
        followers = np.array([c for c in followers if c not in (a, b) and c not in found], dtype=np.intp)
        if followers.size:
            for c in followers[screen.confirmed(followers, [a, b])]:
                found[int(c)] = (a, b)
    return [Relation(DETERMINES, names[candidates[c]], (names[candidates[a]], names[candidates[b]]))
            for c, (a, b) in sorted(found.items())]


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


def _rounded_holds(result: np.ndarray, computed: np.ndarray, half_unit) -> np.ndarray:
    """Whether ``result`` is ``computed`` as recorded to the nearest multiple
    of twice ``half_unit`` (0: to the last bits), or both are missing (NaN:
    a result missing exactly where one of its sources is)."""
    with np.errstate(invalid="ignore"):
        return (np.abs(computed - result) <= half_unit * (1 + SUM_TOLERANCE) + SUM_TOLERANCE * np.maximum(
            np.abs(result), 1.0)) | (np.isnan(computed) & np.isnan(result))


def _half_unit(decimals) -> float:
    return 0.0 if decimals is None else 0.5 * 10.0**-decimals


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


def _simple(value: float) -> float:
    """``value``, or the fraction of small denominator it is to rounding's error."""
    fraction = float(Fraction(value).limit_denominator(MAX_WRITTEN_DENOMINATOR))
    return fraction if abs(fraction - value) <= 1e-6 * max(abs(value), 1.0) else value


def _find_affine(encoded: Encoded, candidates: list[int], rows: np.ndarray) -> list[Relation]:
    """``c = a + b + ...`` and affine relations with factors and a constant
    among the complete number columns: the linear dependences of their
    standardised sample, each solved for the column whose sign stands alone
    (a total against its parts), confirmed on all rows to ``c``'s decimals."""
    values, names, codecs = encoded.values, encoded.feature_names, encoded.codecs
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


def _confirmed_affine(encoded: Encoded, result: int, parts: list[int], rows: np.ndarray) -> Relation | None:
    """The affine relation of ``result`` on ``parts`` fitted on the sample,
    its factors made simple where they are, if it holds in every row."""
    values, names = encoded.values, encoded.feature_names
    design = np.column_stack([values[rows][:, parts], np.ones(len(rows))])
    fitted = np.linalg.lstsq(design, values[rows, result], rcond=None)[0]
    half_unit = _half_unit(encoded.codecs[result].decimals)
    for coefficients in (np.array([_simple(c) for c in fitted]), fitted):
        with np.errstate(over="ignore", invalid="ignore"):
            computed = values[:, parts] @ coefficients[:-1] + coefficients[-1]
        if _rounded_holds(values[:, result], computed, half_unit).all():
            weights, constant = coefficients[:-1], float(coefficients[-1])
            plain = np.all(weights == 1.0) and constant == 0.0
            return Relation(SUM, names[result], tuple(names[k] for k in parts),
                            None if plain else tuple(map(float, weights)), constant)
    return None


def _find_sums(columns: list[np.ndarray], names: list, rows: np.ndarray, followed: set) -> list[Relation]:
    """``c = a + b`` among ``columns`` (named ``names``), ``c`` none of the
    ``followed`` columns: every triple is tried on one row, the survivors on
    ``rows``, the last ones on all rows."""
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
        if c in (a, b) or c in taken or names[c] in followed:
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
    found = _find_calendar_parts(encoded, complete, rows)
    found += _find_affine(encoded, scalars[:MAX_SUM_COLUMNS], rows)
    screen = _Screen(encoded, list(range(encoded.n_features))[:MAX_DETERMINATION_COLUMNS], rows)
    found += _find_determinations(screen, names, lead, rng)
    found += _find_monotone(encoded, scalars[:MAX_SUM_COLUMNS], rows, lead)
    # Sums, products and ratios are looked for among the numbers as read, missing cells and all.
    summable = [k for k in range(encoded.n_features) if codecs[k].library_kind in ("continuous", "integer")
                and codecs[k].labels is None][:MAX_SUM_COLUMNS]
    as_read = [encoded.feature_as_read(k) for k in summable]
    summable_names = [names[k] for k in summable]
    found += _find_sums(as_read, summable_names, rows, {relation.column for relation in found})
    # Steps of a date column scale nothing: they are no factor, product or ratio.
    scalar = [i for i, k in enumerate(summable) if codecs[k].clock is None]
    found += _find_products_and_ratios([as_read[i] for i in scalar], [summable_names[i] for i in scalar],
                                       [codecs[summable[i]].decimals for i in scalar], rows)
    # Last of the numbers': a column zero where its product or ratio is follows that instead.
    found += _find_zero_patterns(encoded.values, names, numbers)
    found += _find_pair_determinations(screen, names, {relation.column for relation in _one_per_column(found)})
    kept = _one_per_column(found)
    involved = {relation.column for relation in kept} | {source for relation in kept for source in relation.sources}
    return kept + _find_orders(encoded, [k for k in numbers if names[k] not in involved], rows)


def _find_orders(encoded: Encoded, candidates: list[int], rows: np.ndarray) -> list[Relation]:
    """``a <= b`` between number columns of one kind and grid that holds in
    every row but not by their ranges alone, each pair only when no third
    column lies between them (``a <= b <= c`` is two relations)."""
    values, names, codecs = encoded.values, encoded.feature_names, encoded.codecs
    grid = [(codecs[k].library_kind, codecs[k].decimals, codecs[k].clock) for k in candidates]
    sample = values[rows][:, candidates]
    low = np.array([codecs[k].observed[0] for k in candidates])
    high = np.array([codecs[k].observed[-1] for k in candidates])
    below = np.zeros((len(candidates), len(candidates)), dtype=bool)
    for a in range(len(candidates)):
        screened = (sample[:, [a]] <= sample).all(axis=0)
        for b in np.flatnonzero(screened):
            below[a, b] = a != b and grid[a] == grid[b] and bool((values[:, candidates[a]]
                                                                  <= values[:, candidates[b]]).all())
    # Equal columns, and pairs whose ranges keep them apart, need no keeping;
    # nor does an order the columns' values keep by themselves: one that rows
    # paired at random would break rarely holds in every row by chance.
    shuffled = sample[::-1]
    breaks = np.stack([(sample[:, [a]] > shuffled).mean(axis=0) for a in range(len(candidates))]) \
        if candidates else below
    ordered = below & ~below.T & (high[:, None] > low[None, :]) & (breaks >= MIN_SHUFFLED_BREAKS)
    between = (below.astype(np.int64) @ below.astype(np.int64)) > 0
    return [Relation(ORDER, names[candidates[b]], (names[candidates[a]],))
            for a, b in zip(*np.nonzero(ordered & ~between))]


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

    labelled = [k for k in candidates if codecs[k].labels is not None]
    found, followed = [], set()
    for t in range(encoded.n_features):
        if codecs[t].clock is None or encoded.has_missing(t):
            continue
        for part in CALENDAR_PARTS:
            screened = encoded.calendar_part(t, part, values[rows, t])
            if np.ptp(screened) == 0:
                continue
            whole = None
            for k in candidates:
                if k != t and np.array_equal(as_part(k, part, rows), screened):
                    whole = encoded.calendar_part(t, part, values[:, t]) if whole is None else whole
                    if np.array_equal(as_part(k, part, slice(None)), whole):
                        found.append(Relation(CALENDAR, names[k], (names[t], part)))
                        followed.add(k)
            open_labels = [k for k in labelled if k not in followed]
            if part == "date" or not open_labels or \
                    len(np.unique(screened)) > len(rows) // MIN_ROWS_PER_DETERMINING_VALUE:
                continue
            codes = np.column_stack([values[rows][:, open_labels], _value_codes(screened)[0]])
            for k in np.array(open_labels)[_determined_columns(codes, len(open_labels))[:-1]]:
                whole = encoded.calendar_part(t, part, values[:, t]) if whole is None else whole
                if len(np.unique(values[rows, k])) > 1 and _determined_columns(
                        np.column_stack([values[:, k], _value_codes(whole)[0]]), 1)[0]:
                    found.append(Relation(CALENDAR, names[k], (names[t], part)))
                    followed.add(int(k))
    return found


def _one_per_column(relations: list[Relation]) -> list[Relation]:
    """The relations in the order they are to be applied: each column follows
    the first relation naming it, and none that would make a cycle; an
    ordering, which follows nothing, stays where it is among the last."""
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

    orders = [relation for relation in relations if relation.kind == ORDER]
    for relation in relations:
        if relation.kind == ORDER or relation.column in follows or \
                any(reaches(source, relation.column) for source in relation.sources):
            continue
        follows[relation.column] = relation.sources
        kept.append(relation)
    return _applied_order(kept, follows) + list(dict.fromkeys(orders))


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

# A determination the other way round, made for a target that a key
# determines: the key is chosen among those that give the drawn target.
_KEY = "key"


def _towards(relation: Relation, target, values: np.ndarray, encoded: Encoded) -> Relation:
    """``relation``, turned where it would overwrite ``target``, the column a
    model draws given the others: a zero pattern swaps its sides, a key that
    determines the target is chosen to match it, a sum is solved for its
    widest part. A product, ratio or calendar part cannot be turned."""
    if target is None or relation.column != target or relation.kind == ORDER:
        return relation
    if relation.kind == ZEROS:
        return Relation(ZEROS, relation.by[0], (target,))
    if relation.kind == DETERMINES and len(relation.by) == 1:
        return Relation(_KEY, relation.by[0], (target,))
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
            _check_holds(encoded, relation, values)
        chosen = [_towards(relation, target, values, encoded)
                  for relation in declared + [parse_relation(relation) for relation in relations]]
        self.relations = _one_per_column(chosen)
        self._target = None if target is None else encoded.feature_index(target)
        held = {encoded.feature_index(name) for name in held} | ({self._target} - {None})
        self._steps = [self._prepared(relation, values) for relation in self.relations]
        self._keep_in_range(values, held)

    def _prepared(self, relation: Relation, values: np.ndarray) -> _Step:
        """The step that imposes ``relation``, with what it takes from the table."""
        encoded, kind = self._encoded, relation.kind
        column = encoded.feature_index(relation.column)
        by = [encoded.feature_index(name) for name in relation.sources]
        step = _Step(relation, column, by)
        sources_missing = [at for at in map(encoded.missing_column, by) if at is not None]
        result_missing = encoded.missing_column(column)
        if result_missing is not None and sources_missing and kind in (SUM, PRODUCT, RATIO):
            step.missing_from = (result_missing, sources_missing)
        if kind == CALENDAR:
            if encoded.codecs[by[0]].clock is None:
                raise ValueError(f"column {relation.by[0]!r} holds no dates and times")
            if relation.by[1] == "date" and not encoded.holds_whole_days(column):
                raise ValueError(f"column {relation.column!r} holds no dates of whole days")
            if encoded.codecs[column].labels is not None:
                parts = encoded.calendar_part(by[0], relation.by[1], values[:, by[0]])
                keys, first = np.unique(parts, return_index=True)
                step.fitted = (keys, values[first, column])
        elif kind == DETERMINES:
            present = np.ones(len(values), dtype=bool)
            for k in by:
                if encoded.has_missing(k):
                    present &= values[:, encoded.missing_column(k)] < 0.5
            step.fitted = _Lookup(values[present][:, by], values[present, column])
        elif kind == _KEY:
            keys, first = np.unique(values[:, column], return_index=True)
            step.fitted = _KeyChoice(keys, values[first, by[0]])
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
        for step in self._steps:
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
            reach = [_computed(kind, np.array(end)[None, :], step.relation)[0] for end in ends]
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
                orders.append((by[0], column))
            elif kind == CALENDAR:
                part = encoded.calendar_part(by[0], step.relation.by[1], source)
                if fitted is not None:
                    keys, labels = fitted
                    rows[:, column] = labels[nearest_positions(part, keys)]
                else:
                    rows[:, column] = encoded.steps_of_dates(column, part) if step.relation.by[1] == "date" else part
            elif kind == DETERMINES:
                self._determine(step, rows)
            elif kind == _KEY:
                rows[:, column], rows[:, by[0]] = fitted(rows[:, column], rows[:, by[0]])
            elif kind == ZEROS:
                zero = source == 0
                rows[zero, column] = 0.0
                lost = ~zero & (rows[:, column] == 0)
                rows[lost, column] = fitted[rng.integers(len(fitted), size=int(lost.sum()))]
            else:
                self._compute(step, rows, rng)
        self._order(orders, rows)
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
            computed = self._rounded(step, _computed(relation.kind, rows[:, by], relation))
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
            return self._rounded(step, _computed(step.relation.kind, rows[:, step.by], step.relation))

    def _on_grid_above(self, k: int, amounts: np.ndarray) -> np.ndarray:
        """The least multiple of column ``k``'s unit at or above each amount."""
        decimals = self._encoded.codecs[k].decimals
        if decimals is None:
            return amounts
        unit = 10.0**-decimals
        return np.ceil(amounts / unit - SUM_TOLERANCE) * unit

    def _order(self, orders: list, rows: np.ndarray) -> None:
        """Swaps the two columns of every ordering a row breaks (the target
        stays and the other takes its value), pass after pass until none is
        broken: a chain settles in as many passes as it has links."""
        for _ in range(len(orders)):
            broken = False
            for low, high in orders:
                wrong = rows[:, low] > rows[:, high]
                if not wrong.any():
                    continue
                broken = True
                if high == self._target:
                    rows[wrong, low] = rows[wrong, high]
                elif low == self._target:
                    rows[wrong, high] = rows[wrong, low]
                else:
                    rows[wrong, low], rows[wrong, high] = rows[wrong, high], rows[wrong, low].copy()
            if not broken:
                break


class _Lookup:
    """The follower's value of every key (one column's value or a pair of
    values) the table holds; a key it does not hold takes the nearest one
    (the second value nearest among the pairs of the first)."""

    def __init__(self, keys: np.ndarray, followers: np.ndarray):
        self.values = [np.unique(keys[:, j]) for j in range(keys.shape[1])]
        self.combined, first = np.unique(self._combined(keys), return_index=True)
        self.followers = followers[first]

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
        broken = sources[:, 0] > result
    elif kind == ZEROS:
        broken = (sources[:, 0] == 0) != (result == 0)
    elif kind in (SUM, PRODUCT, RATIO):
        with np.errstate(divide="ignore", invalid="ignore"):
            computed = _computed(kind, sources, relation)
        decimals = encoded.codecs[encoded.feature_index(relation.column)].decimals
        broken = np.isfinite(computed) & ~_rounded_holds(result, computed, _half_unit(decimals))
    elif kind == CALENDAR:
        t = encoded.feature_index(relation.by[0])
        part = encoded.calendar_part(t, relation.by[1], values[:, t])
        column = encoded.feature_index(relation.column)
        if encoded.codecs[column].labels is None:
            expected = encoded.steps_of_dates(column, part) if relation.by[1] == "date" else part
            broken = np.abs(result - expected) > 1e-9
        else:
            broken = _against_first(_value_codes(part)[0], result)
    else:
        codes = np.zeros(len(values), dtype=np.int64)
        for j in range(sources.shape[1]):
            column_codes, n_values = _value_codes(sources[:, j])
            codes = codes * max(n_values, 1) + column_codes
        broken = _against_first(codes, result)
    if broken.any():
        raise ValueError(f"the relation {relation} does not hold in {np.count_nonzero(broken):,} of the "
                         f"{len(broken):,} rows ({broken.mean():.1%})")


def _against_first(keys: np.ndarray, values: np.ndarray) -> np.ndarray:
    """Whether each row's value differs from the most common one of its key's rows."""
    pairs, inverse, counts = np.unique(np.column_stack([keys, values]), axis=0, return_inverse=True,
                                       return_counts=True)
    best = {}
    for (key, value), count in zip(pairs, counts):
        if count > best.get(key, (0, None))[0]:
            best[key] = (count, value)
    common = np.array([best[key][1] for key in keys])
    return values != common


def _computed(kind: str, sources: np.ndarray, relation: Relation | None = None) -> np.ndarray:
    """A sum's (``relation``'s, with its factors), product's or ratio's values
    from its sources' (rows x sources, the rows' own shape before the sources' axis)."""
    if kind == SUM:
        return sources @ relation.weights + relation.constant
    if kind == PRODUCT:
        return np.prod(sources, axis=1)
    return sources[:, 0] / sources[:, 1]
