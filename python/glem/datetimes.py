"""Dates and times of a datetime column: as whole steps since its first value
(``_Clock``), and as the text they were written in (``_TimeText``: ISO parts
and UTC offsets, or a strftime pattern), read and written back.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any

import numpy as np

# Text that reads as ISO dates and times, as a CSV reader would parse them:
# a date, then a time to the minute or finer, then a zone. A column of such
# labels is datetime however many of them differ.
TIME_TEXT_PROBE_LABELS = 100
ISO_TIME_TEXT = re.compile(r"\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?)?(Z|[+-]\d{2}:?\d{2})?")

# Steps of a datetime column, coarsest first, in nanoseconds: the coarsest that
# divides every value is the column's resolution.
_TIME_STEPS_NS = (86_400 * 10**9, 3_600 * 10**9, 60 * 10**9, 10**9, 10**6, 10**3, 1)
_NS_PER_TICK = {"D": 86_400 * 10**9, "s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}


@dataclass(frozen=True)
class _Clock:
    """How a datetime column's values map to whole steps since its first one,
    and back to the column's type."""

    unit: str  # of the ticks: "D" (days of a date32), "s", "ms", "us" or "ns"
    origin: int  # ticks of the first value
    step: int  # ticks per step: the coarsest of day, hour, ..., that divides every value
    tz: str | None  # time zone of the wall-clock ticks; None for naive times and dates
    arrow_type: Any = None  # the Arrow type to give back, for a column read from Arrow
    text: _TimeText | None = None  # how to write the values back, for a column read from text

    def ticks(self, steps: np.ndarray) -> np.ndarray:
        return self.origin + np.rint(steps).astype(np.int64) * self.step

    def given_back(self, steps: np.ndarray) -> np.ndarray:
        """Values at ``steps`` as the column held them: ticks, or text."""
        ticks = self.ticks(steps)
        if self.text is None:
            return ticks
        return self.text.written(ticks.view(f"datetime64[{self.unit}]"))


@dataclass(frozen=True)
class _TimeText:
    """The form a column of dates and times written as text had, so that
    synthetic values read as the real ones do: ISO parts, or a strftime
    ``pattern`` the caller gave (31/01/2024 as %d/%m/%Y)."""

    unit: str  # the finest part written: "D" (a date alone), "m", "s", "ms", "us" or "ns"
    separator: str  # between date and time: "T" or " "
    zone: str  # written after the time as it was ("Z", "+01:00"), or ""
    # Offsets that change within the column (summer time): the UTC times (ns)
    # from which each offset (seconds east of UTC) holds, the first from the
    # start of time. The times given are then UTC ones, each written in the
    # offset of the latest real time before it, in the style of ``zone``.
    changes: np.ndarray | None = None
    offsets: np.ndarray | None = None
    pattern: str | None = None

    def written(self, times: np.ndarray) -> np.ndarray:
        offsets = None
        if self.changes is not None:
            instants = times.astype("datetime64[ns]").view(np.int64)
            offsets = self.offsets[np.maximum(np.searchsorted(self.changes, instants, side="right") - 1, 0)]
            times = (instants + offsets * 10**9).view("datetime64[ns]")
        if self.pattern is not None:
            import pandas as pd

            return np.asarray(pd.DatetimeIndex(times).strftime(self.pattern), dtype=object)
        text = np.datetime_as_string(times, unit=self.unit)
        if self.separator != "T" and self.unit != "D":
            text = np.char.replace(text, "T", self.separator)
        text = text.astype(object)
        if offsets is not None:
            shown, which = np.unique(offsets, return_inverse=True)
            return text + np.array([offset_text(offset, self.zone) for offset in shown], dtype=object)[which]
        return text + self.zone if self.zone else text


def offset_text(offset: int, style: str) -> str:
    """A UTC offset of ``offset`` seconds written as ``style`` writes one ("Z", "+01:00", "+0100")."""
    if offset == 0 and style == "Z":
        return "Z"
    hours, minutes = divmod(abs(int(offset)) // 60, 60)
    sign = "-" if offset < 0 else "+"
    return f"{sign}{hours:02d}:{minutes:02d}" if ":" in style or style == "Z" else f"{sign}{hours:02d}{minutes:02d}"


def offset_seconds(zone: str) -> int:
    """Seconds east of UTC of an offset as written ("Z", "+01:00", "-0530")."""
    if zone in ("", "Z"):
        return 0
    digits = zone[1:].replace(":", "")
    seconds = int(digits[:2]) * 3600 + int(digits[2:4]) * 60
    return -seconds if zone[0] == "-" else seconds


def offset_changes(instants: np.ndarray, offsets: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """From UTC times (int64 ns) and their offsets (seconds), in any order:
    the times at which the offset changes, in time order, the first from the
    start of time, and the offset from each."""
    if not len(offsets):
        return np.array([np.iinfo(np.int64).min]), np.zeros(1, dtype=np.int64)
    order = np.argsort(instants, kind="stable")
    instants, offsets = instants[order], np.asarray(offsets, dtype=np.int64)[order]
    changed = np.flatnonzero(np.diff(offsets) != 0) + 1
    return np.concatenate([[np.iinfo(np.int64).min], instants[changed]]), np.concatenate([offsets[:1], offsets[changed]])


def _read_as_times(labels: np.ndarray, pattern: str | None = None):
    """``labels`` as a pandas DatetimeIndex, read as ISO 8601 (or by strftime
    ``pattern``); raises where one is not. Labels with several UTC offsets
    (a change to summer time) are read as UTC times."""
    import pandas as pd

    text = pd.Index(labels.astype(str))
    if pattern is not None:
        return pd.to_datetime(text, format=pattern)
    zones = text.str.extract(f"({_ZONE_TEXT})$", expand=False).dropna().unique()
    return pd.to_datetime(text, format="ISO8601", utc=len(zones) > 1)


_ZONE_TEXT = r"Z|[+-]\d{2}:?\d{2}"
# Dates written day or month first (31/01/2024, 01.31.24), with a time or not:
# read only with the caller's format, as nothing tells which comes first.
OTHER_DATE_TEXT = re.compile(r"(\d{1,2})([/.-])(\d{1,2})\2(\d{4}|\d{2})([ T]\d{1,2}:\d{2}(:\d{2})?)?")


# Dates written year first with slashes or dots (2016/01/31 00:47:36): as
# plain as ISO, so read without a format.
YEAR_FIRST_DATE_TEXT = re.compile(r"\d{4}([/.])\d{1,2}\1\d{1,2}(?:([ T])\d{1,2}:\d{2}(:\d{2})?)?")


def year_first_date_form(labels: np.ndarray) -> str | None:
    """The strftime format of labels that are all dates written year first
    with slashes or dots, as the first probed label has them, or None."""
    probe = labels[:: max(1, len(labels) // TIME_TEXT_PROBE_LABELS)]
    found = [YEAR_FIRST_DATE_TEXT.fullmatch(label) if isinstance(label, str) else None for label in probe]
    if not probe.size or not all(found):
        return None
    separator, time, seconds = found[0].groups()
    date = separator.join(["%Y", "%m", "%d"])
    return date if time is None else date + time + ("%H:%M:%S" if seconds else "%H:%M")


def _other_date_form(labels: np.ndarray) -> str | None:
    """A strftime format for labels that are all dates written day or month
    first (the day first unless a month would pass 12), or None."""
    probe = labels[:: max(1, len(labels) // TIME_TEXT_PROBE_LABELS)]
    found = [OTHER_DATE_TEXT.fullmatch(label.strip()) if isinstance(label, str) else None for label in probe]
    if not probe.size or not all(found):
        return None
    first, separator = found[0], found[0].group(2)
    leading = np.array([int(match.group(1)) for match in found])
    middle = np.array([int(match.group(3)) for match in found])
    day_first = bool(np.all((1 <= leading) & (leading <= 31) & (1 <= middle) & (middle <= 12)))
    month_first = bool(np.all((1 <= leading) & (leading <= 12) & (1 <= middle) & (middle <= 31)))
    if not (day_first or month_first):
        return None  # no calendar has such days and months: not dates (12-34-56)
    month_first = month_first and not day_first
    year = "%Y" if len(first.group(4)) == 4 else "%y"
    date = separator.join(["%m", "%d", year] if month_first else ["%d", "%m", year])
    time = "" if not first.group(5) else first.group(5)[0] + ("%H:%M:%S" if first.group(6) else "%H:%M")
    return date + time


# The parts an ISO text can end with, coarsest first, as NumPy names them.
_TEXT_UNITS = ("D", "m", "s", "ms", "us", "ns")
_TEXT_UNIT_NS = (86_400 * 10**9, 60 * 10**9, 10**9, 10**6, 10**3, 1)


def _time_text(label: str, clock: _Clock) -> _TimeText:
    """The form of ``label``, one of a column's texts, to the finer of its own
    parts and the column's step, so that no value written loses a part."""
    found = ISO_TIME_TEXT.fullmatch(label.strip())
    time, seconds, fraction, zone = found.groups() if found else (None, None, None, None)
    if not time:
        shown = 0
    elif not seconds:
        shown = 1
    else:
        shown = 2 if not fraction else 3 + (len(fraction) - 2) // 3
    step_ns = clock.step * _NS_PER_TICK[clock.unit]
    needed = next(i for i, unit_ns in enumerate(_TEXT_UNIT_NS) if step_ns % unit_ns == 0)
    return _TimeText(_TEXT_UNITS[max(shown, needed)], time[0] if time else "T", zone or "")
