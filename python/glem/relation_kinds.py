"""The kinds of exact relation between a table's columns: their text, what
each computes, and the order in which they are applied (see ``glem.relations``)."""

from __future__ import annotations

import re
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from .encoding import CALENDAR_PARTS

RELATION_KINDS = ("determines", "zeros", "sum", "calendar", "product", "ratio", "order", "days", "joined",
                  "implies", "mostly", "clock")
DETERMINES, ZEROS, SUM, CALENDAR, PRODUCT, RATIO, ORDER, DAYS, JOINED, IMPLIES, MOSTLY, CLOCK = RELATION_KINDS

# What may stand between the texts a joined column is made of ("Cessna 172",
# "EWR-JFK"), tried in this order.
SEPARATORS = (" ", "-", "_", "/", "")

# What joins a computed column's sources in its text.
_OPERATORS = {SUM: "+", PRODUCT: "*", RATIO: "/"}

# A factor or constant of an affine relation is written as a fraction when one
# with at most this denominator is it to the last bits (1/12 of a year).
MAX_WRITTEN_DENOMINATOR = 1000


@dataclass(frozen=True)
class Relation:
    """``column`` follows ``by`` as ``kind`` (one of ``RELATION_KINDS``) says;
    a sum with ``factors`` (one per source) and a ``constant`` is affine; an
    ordering holds ``column`` at or above the sum of ``by`` (one column or
    more); a joined column is the texts of ``by`` joined by ``separator``;
    an implication holds ``column`` at ``constant`` wherever ``by`` holds
    one of the labels ``when``."""

    kind: str
    column: object
    by: tuple
    factors: tuple | None = None
    constant: float = 0.0
    separator: str = ""
    when: tuple = ()

    @property
    def sources(self) -> tuple:
        """The columns ``column`` is computed from (a calendar part's ``by``
        also names the part, and the time zone whose clock it is read on)."""
        return self.by[:1] if self.kind == CALENDAR else self.by

    @property
    def zone(self) -> str | None:
        """The time zone on whose clock a calendar part is read (None: its column's own)."""
        return self.by[2] if self.kind == CALENDAR and len(self.by) > 2 else None

    @property
    def weights(self) -> np.ndarray:
        """A sum's factor of every source (1 for a plain sum)."""
        return np.ones(len(self.by)) if self.factors is None else np.asarray(self.factors, dtype=np.float64)

    def __str__(self) -> str:
        if self.kind == KEY:
            return f"{self.column} -> {self.by[0]}"
        if self.kind == DETERMINES:
            return ", ".join(map(str, self.by)) + f" -> {self.column}"
        if self.kind == MOSTLY:
            return f"{self.by[0]} ~> {self.column}"
        if self.kind == CLOCK:
            return f"{self.column} = clock({self.by[0]} + {self.by[1]})"
        if self.kind == ZEROS:
            return f"{self.by[0]} == 0 <-> {self.column} == 0"
        if self.kind == CALENDAR:
            zone = f" in {_quoted(self.by[2])}" if len(self.by) > 2 else ""
            return f"{self.column} = {self.by[1]}({self.by[0]}{zone})"
        if self.kind == DAYS:
            return f"{self.column} <= days_in_month(" + ", ".join(map(str, self.by)) + ")"
        if self.kind == JOINED:
            return f"{self.column} = " + f' + "{self.separator}" + '.join(map(str, self.by))
        if self.kind == ORDER:
            return " + ".join(map(str, self.by)) + f" <= {self.column}"
        if self.kind == IMPLIES:
            labels = f"== {_quoted(self.when[0])}" if len(self.when) == 1 else \
                "in (" + ", ".join(map(_quoted, self.when)) + ")"
            return f"{self.by[0]} {labels} -> {self.column} == {_number_text(self.constant)}"
        if self.kind == SUM and (self.factors is not None or self.constant):
            return f"{self.column} = " + _affine_text(self.weights, self.by, self.constant)
        return f"{self.column} = " + f" {_OPERATORS[self.kind]} ".join(map(str, self.by))


def _written_number(value: float) -> tuple[str, str]:
    """A positive number's numerator and denominator as written ("1", "12"; "0.3", "")."""
    fraction = Fraction(value).limit_denominator(MAX_WRITTEN_DENOMINATOR)
    if abs(float(fraction) - value) <= 1e-12 * max(abs(value), 1.0):
        return str(fraction.numerator), "" if fraction.denominator == 1 else str(fraction.denominator)
    return repr(float(value)), ""


def _quoted(label) -> str:
    """A label in double quotes, a backslash before any quote or backslash it holds."""
    return '"' + str(label).replace("\\", "\\\\").replace('"', '\\"') + '"'


# A quoted label, and what stands for a quote or backslash inside one.
_QUOTED = r'"(?:[^"\\]|\\.)*"'
_ESCAPED = re.compile(r"\\(.)")


def _number_text(value: float) -> str:
    return str(int(value)) if float(value).is_integer() else repr(float(value))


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


_IMPLIES = re.compile(rf'^\s*(.+?)\s*(?:==\s*({_QUOTED})|in\s*\(\s*({_QUOTED}(?:\s*,\s*{_QUOTED})*)\s*\))'
                      r'\s*->\s*(.+?)\s*==\s*(-?\d+(?:\.\d*)?(?:[eE][+-]?\d+)?)\s*$')

_DETERMINES = re.compile(r"^\s*(.+?)\s*->\s*(.+?)\s*$")
_MOSTLY = re.compile(r"^\s*([^,]+?)\s*~>\s*(.+?)\s*$")
_CLOCK = re.compile(r"^\s*([^=]+?)\s*=\s*clock\(\s*([^+]+?)\s*\+\s*([^+]+?)\s*\)\s*$")

_ZEROS = re.compile(r"^\s*(.+?)\s*==\s*0\s*<->\s*(.+?)\s*==\s*0\s*$")

_ORDER = re.compile(r"^\s*(.+?)\s*(<=|>=)\s*(.+?)\s*$")
_DAYS = re.compile(r"^\s*(.+?)\s*<=\s*days_in_month\(\s*(.+?)\s*\)\s*$")

_COMPUTED = re.compile(r"^\s*([^=]+?)\s*=\s*(.+?)\s*$")

_CALENDAR = re.compile(r"^\s*([^=]+?)\s*=\s*(" + "|".join(CALENDAR_PARTS) + r")\((.+?)(?:\s+in\s+(" + _QUOTED
                       + r"))?\)\s*$")

_NUMBER = r"\d+(?:\.\d*)?(?:[eE][+-]?\d+)?"

_TERM = re.compile(rf"^(?:({_NUMBER})\s*\*\s*)?(.+?)(?:\s*/\s*({_NUMBER}))?$")

_JOINED_SEPARATOR = re.compile(r'\s*\+\s*"([^"]*)"\s*\+\s*')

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
    """A relation from its text: ``"a -> b"``, ``"a, b -> c"``, ``"a ~> b"``,
    ``"a == 0 <-> b == 0"``, ``"c = a + b [+ ...]"`` (with factors and a
    constant: ``"d = y + m / 12 - 1 / 12"``), ``"c = a * b [* ...]"``,
    ``"a = c / b"``, ``"m = month(t)"`` (``'h = hour(t in "Europe/Paris")'``: on that
    zone's clock), ``"a <= b"`` (also ``"a + b <= c"``),
    ``'a == "x" -> b == 0'`` (also ``'a in ("x", "y") -> b == 0'``; a quote
    or backslash in a label after a backslash),
    ``'c = a + " " + b'`` (texts joined) or
    ``"d <= days_in_month(y, m)"`` or ``"t = clock(s + m)"`` (clock times
    written HHMM: a departure is its scheduled time and its delay in minutes)
    (a ``Relation`` is returned as it is)."""
    if isinstance(text, Relation):
        return text
    text = str(text)
    if match := _ZEROS.match(text):
        return Relation(ZEROS, match.group(2), (match.group(1),))
    if match := _MOSTLY.match(text):
        return Relation(MOSTLY, match.group(2), (match.group(1),))
    if match := _IMPLIES.match(text):
        quoted = re.findall(_QUOTED, match.group(2) or match.group(3))
        labels = tuple(_ESCAPED.sub(r"\1", label[1:-1]) for label in quoted)
        return Relation(IMPLIES, match.group(4), (match.group(1),), constant=float(match.group(5)), when=labels)
    if match := _DETERMINES.match(text):
        keys = tuple(key.strip() for key in match.group(1).split(","))
        if all(keys) and len(set(keys)) == len(keys):
            return Relation(DETERMINES, match.group(2), keys)
    elif match := _DAYS.match(text):
        by = tuple(part.strip() for part in match.group(2).split(","))
        if all(by) and len(by) <= 2:
            return Relation(DAYS, match.group(1), by)
    elif match := _ORDER.match(text):
        low, high = (match.group(1), match.group(3)) if match.group(2) == "<=" else (match.group(3), match.group(1))
        # The low side may be a sum of columns: wins + losses <= games.
        parts = tuple(part.strip() for part in re.split(r"\s+\+\s+", low))
        if "=" not in low + high and all(parts) and len(set(parts)) == len(parts):
            return Relation(ORDER, high, parts)
    if match := _CLOCK.match(text):
        return Relation(CLOCK, match.group(1), (match.group(2), match.group(3)))
    if match := _CALENDAR.match(text):
        zone = () if match.group(4) is None else (_ESCAPED.sub(r"\1", match.group(4)[1:-1]),)
        return Relation(CALENDAR, match.group(1), (match.group(3), match.group(2), *zone))
    if match := _COMPUTED.match(text):
        pieces = _JOINED_SEPARATOR.split(match.group(2))
        parts, separators = tuple(piece.strip() for piece in pieces[::2]), set(pieces[1::2])
        if len(parts) > 1 and all(parts) and len(separators) == 1:
            return Relation(JOINED, match.group(1), parts, separator=separators.pop())
        if (relation := _affine(match.group(1), match.group(2))) is not None:
            return relation
        for kind in (PRODUCT, RATIO):
            parts = tuple(part.strip() for part in match.group(2).split(_OPERATORS[kind]))
            if len(parts) > 1 and all(parts) and (kind != RATIO or len(parts) == 2) \
                    and not any(re.fullmatch(_NUMBER, part) or re.search(r"[*/+]", part) for part in parts):
                return Relation(kind, match.group(1), parts)
    raise ValueError(f"cannot read the relation {text!r}: write 'a -> b' (a determines b; 'a, b -> c': together), "
                     "'a ~> b' (b is one of the few values each a holds), "
                     "'t = clock(s + m)' (clock time t, HHMM, is clock time s and m minutes), "
                     "'a == 0 <-> b == 0' (b is zero exactly when a is), 'c = a + b' (also 'c = 2 * a - b / 3 + 1'), "
                     "'c = a * b', 'a = c / b', 'a <= b' (also 'a + b <= c'), "
                     "'a == \"x\" -> b == 0' (b is 0 where a is x), 'c = a + \" \" + b' (texts joined), "
                     "'d <= days_in_month(y, m)' "
                     "or 'm = month(t)' (also year, day, hour, weekday, isoweekday, date; 'h = hour(t in \"Europe/Paris\")': "
                     "on that zone's clock)")


# Relative tolerance of a sum: the parts' decimals add exactly in decimal, not
# in binary. A product or ratio may also be rounded to its column's decimals.
SUM_TOLERANCE = 1e-9


def value_codes(column: np.ndarray) -> tuple[np.ndarray, int]:
    codes = np.unique(column, return_inverse=True)[1].ravel()
    return codes, int(codes.max()) + 1 if len(codes) else 0


def determined_columns(codes: np.ndarray, by: int, tolerance: float = 0.0) -> np.ndarray:
    """Whether each column of ``codes`` (rows x columns of non-negative
    codes) is a function of column ``by``, but for at most ``tolerance`` of
    the rows (those off the commonest value of their group: rows of one
    value of ``by``)."""
    order = np.argsort(codes[:, by], kind="stable")
    sorted_codes = codes[order]
    same_group = sorted_codes[1:, by] == sorted_codes[:-1, by]
    changes = (sorted_codes[1:] != sorted_codes[:-1]) & same_group[:, None]
    determined = ~changes.any(axis=0)
    allowed = int(tolerance * len(codes))
    if allowed == 0:
        return determined
    group = np.concatenate([[0], np.cumsum(~same_group)])
    starts = np.flatnonzero(np.concatenate([[True], ~same_group]))
    varies = np.add.reduceat(np.vstack([np.zeros((1, codes.shape[1]), dtype=bool), changes]), starts, axis=0) > 0
    # Rows of groups that vary bound the rows off their group's commonest
    # value: a column that varies everywhere is let go at once.
    varying_rows = np.diff(np.append(starts, len(codes))) @ varies
    for j in np.flatnonzero(~determined & (varying_rows <= VARYING_GROUPS_SHARE * len(codes))):
        determined[j] = off_commonest(group, sorted_codes[:, j]) <= allowed
    return determined


def off_commonest(key: np.ndarray, follower: np.ndarray) -> int:
    """Rows whose ``follower`` code is not the commonest of their ``key`` code's rows."""
    # One number per (key, value), ascending by key: its run lengths are the
    # counts of each value in each key's rows.
    width = int(follower.max()) + 1
    pairs, counts = np.unique(key * width + follower, return_counts=True)
    groups = pairs // width
    firsts = np.flatnonzero(np.concatenate([[True], groups[1:] != groups[:-1]]))
    return len(key) - int(np.maximum.reduceat(counts, firsts).sum())


# A column that varies within groups of more than this share of the rows is
# no function of the key, whatever the tolerance.
VARYING_GROUPS_SHARE = 0.05


def rounded_holds(result: np.ndarray, computed: np.ndarray, half_unit) -> np.ndarray:
    """Whether ``result`` is ``computed`` as recorded to the nearest multiple
    of twice ``half_unit`` (0: to the last bits), or both are missing (NaN:
    a result missing exactly where one of its sources is). The last bits
    are relative to the result, but no finer than to its largest magnitude
    up to 1: a column around 1e-15 is no product of any two others."""
    magnitude = np.abs(result)
    floor = min(1.0, float(np.nanmax(magnitude))) if np.any(magnitude >= 0) else 1.0
    with np.errstate(invalid="ignore"):
        return (np.abs(computed - result) <= half_unit * (1 + SUM_TOLERANCE) + SUM_TOLERANCE * np.maximum(
            magnitude, floor)) | (np.isnan(computed) & np.isnan(result))


def half_unit_of(decimals) -> float:
    return 0.0 if decimals is None else 0.5 * 10.0**-decimals


def sum_half_unit(result: np.ndarray, result_decimals, parts_decimals, weights) -> float:
    """How far a sum's ``result`` may lie from its parts' sum as recorded:
    its own rounding, and where it is written to more places than its parts
    in some row (a total of payments to the cent written unrounded), also
    theirs, each part's times its factor."""
    half_unit = half_unit_of(result_decimals)
    if None in parts_decimals:
        return half_unit
    finest = max(parts_decimals)
    present = result[np.isfinite(result)]
    on_grid = np.abs(np.round(present, finest) - present) <= SUM_TOLERANCE * np.maximum(np.abs(present), 1.0)
    if on_grid.all():
        return half_unit
    return half_unit + float(sum(abs(w) * half_unit_of(d) for w, d in zip(weights, parts_decimals)))


def one_per_column(relations: list[Relation]) -> list[Relation]:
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


# A determination the other way round, made for a target that a key
# determines: the key is chosen among those that give the drawn target.
KEY = "key"


def computed_values(kind: str, sources: np.ndarray, relation: Relation | None = None) -> np.ndarray:
    """A sum's (``relation``'s, with its factors), product's or ratio's values
    from its sources' (rows x sources, the rows' own shape before the sources' axis)."""
    if kind == SUM:
        return sources @ relation.weights + relation.constant
    if kind == PRODUCT:
        return np.prod(sources, axis=1)
    return sources[:, 0] / sources[:, 1]


_DAYS_IN_MONTH = np.array([31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31], dtype=np.float64)


def days_in_month(months: np.ndarray, years: np.ndarray | None = None) -> np.ndarray:
    """The days of each month (1-12) of each year; February has 29 without years."""
    days = _DAYS_IN_MONTH[np.clip(np.rint(months).astype(np.intp), 1, 12) - 1]
    if years is None:
        return np.where(np.rint(months) == 2, 29.0, days)
    years = np.rint(years).astype(np.int64)
    leap = (years % 4 == 0) & ((years % 100 != 0) | (years % 400 == 0))
    return days + ((np.rint(months) == 2) & leap)


def clock_minutes(clock: np.ndarray) -> np.ndarray:
    """Minutes since midnight of clock times written HHMM (1905: 19:05)."""
    return clock // 100 * 60 + clock % 100


def clock_after(start: np.ndarray, minutes: np.ndarray, midnight: float) -> np.ndarray:
    """The clock time (HHMM) ``minutes`` after clock time ``start``, past
    midnight as the clock turns, midnight itself written ``midnight`` (0 or 2400)."""
    with np.errstate(invalid="ignore"):
        turned = (clock_minutes(start) + minutes) % 1440
    clock = turned // 60 * 100 + turned % 60
    return np.where(clock == 0, midnight, clock)
