"""The forms a CSV column's cells were written in, and synthetic values in them.

A CSV column's cells that were read are written back as read (``rows_as_read``).
Values that were never read, synthetic ones, are written in the form most of
the column's cells have: leading zeros, trailing zeros of its decimals, the
decimals most cells have, a decimal comma, the spelling of true and false, a
timestamp's separator, parts and UTC offset, and the missing cells' marker.
"""

import re
from dataclasses import dataclass
from typing import Any

import numpy as np

from .datetimes import _TimeText, offset_changes, offset_seconds
from .encoding import MOST_VALUES_SHARE
from .tables import FALSE_WORDS, GROUPED_NUMBER_PATTERN, _is_text, Source, _text_of, TRUE_WORDS


# Cells looked at, spread over the column, to tell its form.
FORM_SAMPLE_CELLS = 10_000
# A column whose cells mostly show this many significant digits holds doubles
# written out in full: its synthetic values are too, as the shortest text
# that reads back.
FULL_PRECISION_DIGITS = 15
EXPONENT_PATTERN = r"^[+-]?(\d+\.?\d*|\.\d+)[eE][+-]?\d+$"
TIME_TEXT = re.compile(r"\d{4}-\d{2}-\d{2}([T ])\d{2}:\d{2}(:\d{2})?(?:\.(\d{1,9}))?(Z|[+-]\d{2}:?\d{2})?")


@dataclass(frozen=True)
class _NumberForm:
    """Numbers as a column wrote them."""

    width: int = 0  # whole numbers padded with leading zeros to this many digits (02947)
    decimals: int | None = None  # rounded to this many; None: the shortest text that reads back
    padded: bool = False  # trailing zeros kept to the decimals (1.10, 5.00)
    whole_point: bool = False  # whole numbers with a point and a zero (59.0), as Python writes doubles
    comma: bool = False  # a decimal comma (1,5)
    grouped: bool = False  # thousands set apart by commas (12,345.50)

    def written(self, column):
        import pyarrow as pa
        import pyarrow.compute as pc

        if pa.types.is_integer(column.type):
            text = _zero_padded(column, self.width)
        elif self.decimals is None:
            text = _positional(column, self.whole_point)
        else:
            text = _fixed_point(column, self.decimals, self.padded, self.whole_point)
        if self.grouped:
            return _grouped(text)
        return pc.replace_substring(text, ".", ",") if self.comma else text


def _grouped(text):
    """Numbers as text with their thousands set apart by commas."""
    import pyarrow as pa

    def grouped(cell: str | None) -> str | None:
        if cell is None:
            return None
        sign, digits = ("-", cell[1:]) if cell.startswith("-") else ("", cell)
        whole, point, fraction = digits.partition(".")
        return sign + (f"{int(whole):,}" if whole.isdigit() else whole) + point + fraction

    return pa.array([grouped(cell) for cell in text.to_pylist()], pa.string())


def _zero_padded(column, width: int):
    """Whole numbers as text, the non-negative ones padded with leading zeros to ``width``."""
    import pyarrow.compute as pc

    text = pc.cast(column, "string")
    if width <= 1:
        return text
    return pc.if_else(pc.less(column, 0), text, pc.utf8_lpad(text, width, "0"))


def _positional(column, whole_point: bool = False):
    """The shortest text that reads back as each number, without an exponent
    (9780199861873, not 9.780199861873e+12); whole numbers with a point and
    a zero (5.0) when ``whole_point``."""
    import pyarrow as pa
    import pyarrow.compute as pc

    text = pc.cast(column, "string")
    exponent = pc.fill_null(pc.match_substring(text, "e"), False)
    if pc.any(exponent).as_py():
        # Only the cells with an exponent are written anew, in place: the
        # others keep Arrow's text, not a round trip through Python strings.
        values = column.filter(exponent).to_numpy(zero_copy_only=False)
        text = pc.replace_with_mask(text, exponent, pa.array(
            [np.format_float_positional(value, trim="-") for value in values], pa.string()))
    if not whole_point:
        return text
    whole = pc.fill_null(pc.match_substring_regex(text, r"^[+-]?\d+$"), False)
    return pc.if_else(whole, pc.binary_join_element_wise(text, ".0", ""), text)


def _fixed_point(column, decimals: int, padded: bool, whole_point: bool = False):
    """Numbers rounded to ``decimals`` (0 or more), with their trailing zeros
    when ``padded``, or else a point and a zero after whole ones when
    ``whole_point``."""
    import pyarrow as pa
    import pyarrow.compute as pc

    values = column.to_numpy(zero_copy_only=False)
    scaled = np.rint(values * 10.0**decimals)
    if not np.all(np.abs(scaled[np.isfinite(scaled)]) < 2.0**63):
        return _positional(pa.array(np.round(values, decimals), mask=np.isnan(values)))
    units = pa.array(np.where(np.isnan(scaled), 0, np.abs(scaled)).astype(np.int64), mask=np.isnan(values))
    digits = pc.utf8_lpad(pc.cast(units, "string"), decimals + 1, "0")
    if decimals == 0:
        text = digits
    else:
        whole = pc.utf8_slice_codeunits(digits, 0, -decimals)
        fraction = pc.utf8_slice_codeunits(digits, -decimals)
        if not padded:
            fraction = pc.replace_substring_regex(fraction, "0+$", "")
            if whole_point:
                fraction = pc.if_else(pc.equal(fraction, ""), "0", fraction)
        text = pc.if_else(pc.equal(fraction, ""), whole, pc.binary_join_element_wise(whole, fraction, "."))
    negative = pa.array(np.signbit(values) & (scaled != 0))
    return pc.if_else(negative, pc.binary_join_element_wise("-", text, ""), text)


def _number_form(cells, whole: bool, kept) -> _NumberForm | None:
    """The form of a number column from ``cells`` (a sample of its present
    cells as read, trimmed) and, for whole numbers, from every ``kept`` cell
    (leading zeros are kept cells); None when the shortest text of each
    value is it."""
    import pyarrow.compute as pc

    if whole:
        if kept is None:
            return None
        text = pc.utf8_trim_whitespace(kept)
        padded = pc.filter(text, pc.fill_null(pc.match_substring_regex(text, r"^[+-]?0\d+$"), False))
        # Kept cells with a comma are whole numbers with their thousands set apart (1,500).
        grouped = pc.any(pc.fill_null(pc.match_substring_regex(text, GROUPED_NUMBER_PATTERN), False)).as_py()
        if not len(padded) and not grouped:
            return None
        return _NumberForm(width=pc.max(pc.utf8_length(padded)).as_py() if len(padded) else 0, grouped=bool(grouped))
    cells = pc.filter(cells, pc.invert(pc.match_substring_regex(cells, EXPONENT_PATTERN)))
    if not len(cells):
        return None
    # Commas set thousands apart only when every comma can (80,18 beside 14,891: decimal commas).
    commas = pc.match_substring(cells, ",")
    grouped = pc.match_substring_regex(cells, GROUPED_NUMBER_PATTERN)
    grouped = pc.any(grouped).as_py() and pc.all(pc.or_(pc.invert(commas), grouped)).as_py()
    if grouped:
        cells = pc.replace_substring(cells, ",", "")
    fraction = pc.struct_field(pc.extract_regex(cells, r"^[+-]?\d*[.,](?P<fraction>\d+)$"), [0])
    counts = pc.fill_null(pc.utf8_length(fraction), 0).to_numpy(zero_copy_only=False)
    digits = pc.utf8_length(pc.utf8_ltrim(pc.replace_substring_regex(cells, r"[^0-9]", ""), characters="0"))
    # A fraction of a lone zero (59.0) is a whole number's point, not a decimal padded.
    padded = pc.any(pc.fill_null(pc.and_(pc.ends_with(fraction, "0"), pc.not_equal(fraction, "0")), False)).as_py()
    whole_point = pc.any(pc.fill_null(pc.equal(fraction, "0"), False)).as_py()
    comma = pc.any(pc.match_substring(cells, ",")).as_py()
    full = _most(digits.to_numpy(zero_copy_only=False)) >= FULL_PRECISION_DIGITS
    return _NumberForm(decimals=None if full else _most(counts), padded=padded, whole_point=whole_point,
                       comma=comma, grouped=bool(grouped))


def _most(counts: list[int]) -> int:
    """The count that most of ``counts`` do not exceed (the decimals written
    are those of most cells, as the encoding rounds to them)."""
    ordered = np.sort(np.asarray(counts))
    return int(ordered[min(len(ordered) - 1, int(np.ceil(MOST_VALUES_SHARE * len(ordered))) - 1)])


@dataclass(frozen=True)
class _BooleanForm:
    """True and false as a column spelled them (TRUE, True)."""

    true: str
    false: str

    def written(self, column):
        import pyarrow.compute as pc

        return pc.if_else(column, self.true, self.false)


def _boolean_form(cells) -> _BooleanForm | None:
    import pyarrow.compute as pc

    counted = {row["values"]: row["counts"] for row in pc.value_counts(cells).to_pylist()}

    def spelling(words, default):
        return max((word for word in words if word in counted), key=lambda word: counted[word], default=default)

    form = _BooleanForm(spelling(TRUE_WORDS, "true"), spelling(FALSE_WORDS, "false"))
    return None if form == _BooleanForm("true", "false") else form


@dataclass(frozen=True)
class _TimeForm:
    """Dates and times as a column wrote them (see ``datetimes._TimeText``)."""

    text: Any

    def written(self, column):
        import pyarrow as pa

        missing = column.is_null().to_numpy(zero_copy_only=False)
        if pa.types.is_date(column.type):
            column = column.cast(pa.timestamp("s"))
        kind = pa.timestamp("ns", getattr(column.type, "tz", None))
        instants = column.cast(kind).cast(pa.int64()).fill_null(0).to_numpy().view("datetime64[ns]")
        return pa.array(self.text.written(instants), pa.string(), mask=missing)


def _time_form(cells: list[str], typed, kept) -> _TimeForm | None:
    """The form of a timestamp column from ``cells`` (a sample, as read) and,
    when they carry offsets, the offset of every cell as read."""
    import pyarrow as pa
    import pyarrow.compute as pc

    found = [match for cell in cells if (match := TIME_TEXT.fullmatch(cell))]
    if not found:
        return None
    first = found[0]
    fraction = max(len(match.group(3) or "") for match in found)
    unit = "m" if not first.group(2) else "s" if not fraction else ("ms", "us", "ns")[min(2, (fraction - 1) // 3)]
    zone = first.group(4) or ""
    if not zone:
        return _TimeForm(_TimeText(unit, first.group(1), ""))
    # Every cell's offset, for the times at which it changes.
    text = _text_of(typed, kept)
    zones = pc.struct_field(pc.extract_regex(pc.utf8_trim_whitespace(text), r"(?P<zone>Z|[+-]\d{2}:?\d{2})$"),
                            [0]).combine_chunks().dictionary_encode()
    seconds = np.array([offset_seconds(zone) for zone in zones.dictionary.to_pylist()] + [0], dtype=np.int64)
    present = pc.and_(pc.is_valid(typed.combine_chunks()), zones.indices.is_valid()).to_numpy(zero_copy_only=False)
    which = zones.indices.fill_null(len(seconds) - 1).to_numpy()
    instants = typed.cast(pa.timestamp("ns", typed.type.tz)).cast(pa.int64()).fill_null(0).to_numpy()
    changes, offsets = offset_changes(instants[present], seconds[which[present]])
    return _TimeForm(_TimeText(unit, first.group(1), zone, changes, offsets))


def _written_form(typed, kept):
    """The form synthetic values of a CSV column are written in (see above),
    from its typed cells and the text kept of those that write back
    otherwise; None where the typed values' own text is it. The decimals
    of a column of numbers count whether or not any cell was kept."""
    import pyarrow as pa
    import pyarrow.compute as pc

    kind = typed.type
    if not len(typed) or not (pa.types.is_floating(kind) or kept is not None and (
            pa.types.is_integer(kind) or pa.types.is_boolean(kind) or pa.types.is_timestamp(kind))):
        return None
    n = len(typed)
    rows = pa.array(np.unique(np.linspace(0, n - 1, min(n, FORM_SAMPLE_CELLS)).astype(np.int64)))
    sampled = typed.take(rows)
    sample = _text_of(sampled, None if kept is None else kept.take(rows))
    cells = pc.utf8_trim_whitespace(pc.filter(sample, pc.is_valid(sampled))).combine_chunks()
    if pa.types.is_boolean(kind):
        return _boolean_form(cells)
    if pa.types.is_timestamp(kind):
        return _time_form(cells.to_pylist(), typed, kept)
    return _number_form(cells, pa.types.is_integer(kind), kept)


def _missing_mark(typed, kept) -> str | None:
    """The marker (NA, null) most of a column's missing cells were written
    as, or None when they were empty."""
    import pyarrow.compute as pc

    if kept is None or not typed.null_count:
        return None
    marks = pc.drop_null(pc.filter(kept, pc.is_null(typed)))
    marks = pc.filter(marks, pc.not_equal(pc.utf8_trim_whitespace(marks), ""))
    if not len(marks):
        return None
    counted = pc.value_counts(marks).to_pylist()
    return max(counted, key=lambda row: row["counts"])["values"]


def in_written_form(source: Source, table):
    """``table`` (synthetic rows of ``source``'s columns, as decoded) with
    every column whose cells ``source`` wrote in a form of their own as text
    in that form: what a CSV or TSV output should hold of them."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not source.forms and not source.marks:
        return table
    columns = list(table.columns)
    for j, name in enumerate(table.column_names):
        form, mark = source.forms.get(name), source.marks.get(name)
        if form is not None:
            columns[j] = pa.chunked_array([form.written(chunk) for chunk in table[name].chunks], pa.string())
        if mark is not None:
            text = columns[j] if _is_text(columns[j].type) else pc.cast(columns[j], pa.string())
            columns[j] = pc.fill_null(text, mark)
    return pa.table(columns, names=table.column_names)
