"""Frames as files, the same CSV and JSON that ``instrumentctl grab`` writes.

CSV: a header row ``timestamp,p0,...,p514``, then a row per frame: the time
the frame arrived (ISO 8601, UTC, microseconds) and its 515 counts. JSON: one
document ``{"data_type": ..., "pixel_count": 515, "frames": [{"timestamp":
..., "values": [...]}, ...]}``.

The reader also takes files with ``# key: value`` comment lines before the
header and further per-row columns (or further keys in JSON): they come back
as ``meta`` and ``columns``.
"""

from __future__ import annotations

import csv
import datetime as _dt
import io
import json
import os
import re
from dataclasses import dataclass, field
from typing import Iterable

import numpy as np

from .frames import Frame, FrameMeta, format_timestamp, parse_timestamp
from .protocol import PIXEL_COUNT, DataType

_PIXEL_COLUMNS = [f"p{n}" for n in range(PIXEL_COUNT)]
# Per-row metadata written with metadata=True: (column, FrameMeta field).
_META_COLUMNS = ("sequence", "data_type", "block_length", "block_fill", "integration_time_ms", "shutter1", "shutter2")


@dataclass
class FrameSet:
    """Frames read from a file: ``values`` is an (n, 515) uint16 array
    (``np.asarray(frame_set)`` gives it too)."""

    values: np.ndarray
    timestamps: list[_dt.datetime | None]
    data_type: str | None = None
    meta: dict[str, str] = field(default_factory=dict)  # header lines / further document keys
    columns: dict[str, list] = field(default_factory=dict)  # further per-row columns

    def __array__(self, dtype=None):
        return self.values if dtype is None else self.values.astype(dtype)

    def __len__(self) -> int:
        return len(self.values)

    def __getitem__(self, index: int) -> Frame:
        """Row ``index`` as a Frame, with its time stamp and data type."""
        when = self.timestamps[index] if index < len(self.timestamps) else None
        try:
            kind = DataType.parse(self.data_type) if self.data_type else None
        except ValueError:
            kind = None
        meta = FrameMeta(when, kind) if when is not None or kind is not None else None
        return Frame(self.values[index], meta)

    def __iter__(self):
        return (self[i] for i in range(len(self)))

    def mean(self) -> np.ndarray:
        """Pixel-wise mean, in floating point."""
        return self.values.astype(np.float64).mean(axis=0)


def _format_for(path: str | os.PathLike, format: str | None) -> str:
    if format is not None:
        if format not in ("csv", "json"):
            raise ValueError(f"format {format!r}: csv or json")
        return format
    return "json" if os.fspath(path).lower().endswith(".json") else "csv"


def _meta_fields(meta: FrameMeta | None) -> dict:
    """The per-row metadata of a frame; fields not known are None."""
    shutters = getattr(meta, "shutters", None) or (None, None)
    data_type = getattr(meta, "data_type", None)
    return {
        "sequence": getattr(meta, "sequence", None),
        "data_type": data_type.label if data_type is not None else None,
        "block_length": getattr(meta, "block_length", None),
        "block_fill": getattr(meta, "block_fill", None),
        "integration_time_ms": getattr(meta, "integration_time_ms", None),
        "shutter1": None if shutters[0] is None else int(shutters[0]),
        "shutter2": None if shutters[1] is None else int(shutters[1]),
    }


def _meta_cells(meta: FrameMeta | None) -> list[str]:
    fields = _meta_fields(meta)
    return ["" if fields[name] is None else str(fields[name]) for name in _META_COLUMNS]


def save_frames(
    path: str | os.PathLike,
    frames: Iterable[Frame],
    *,
    format: str | None = None,
    data_type: DataType | str | None = None,
    metadata: bool = False,
    header: dict[str, str] | None = None,
) -> int:
    """Writes ``frames`` to ``path`` (JSON for a name ending in .json unless
    ``format`` says otherwise) and returns how many it wrote.

    By default exactly the format ``instrumentctl grab`` writes. With
    ``metadata=True`` each row or frame also carries its FrameMeta fields, and
    ``header`` pairs go in front (CSV ``# key: value`` lines, JSON keys).
    """
    kind = _format_for(path, format)
    with open(path, "w", newline="", encoding="utf-8") as out:
        if kind == "csv":
            return _write_csv(out, frames, metadata, header or {})
        return _write_json(out, frames, data_type, metadata, header or {})


def _write_csv(out: io.TextIOBase, frames: Iterable[Frame], metadata: bool, header: dict[str, str]) -> int:
    for key, value in header.items():
        out.write(f"# {key}: {value}\n")
    columns = ["timestamp"] + (list(_META_COLUMNS) if metadata else []) + _PIXEL_COLUMNS
    out.write(",".join(columns) + "\n")
    count = 0
    for frame in frames:
        meta = getattr(frame, "meta", None)
        when = format_timestamp(meta.timestamp) if meta and meta.timestamp else ""
        cells = [when] + (_meta_cells(meta) if metadata else []) + [str(int(v)) for v in np.asarray(frame)]
        out.write(",".join(cells) + "\n")
        count += 1
    return count


def _write_json(
    out: io.TextIOBase,
    frames: Iterable[Frame],
    data_type: DataType | str | None,
    metadata: bool,
    header: dict[str, str],
) -> int:
    frames = list(frames)
    if data_type is None and frames and getattr(frames[0], "meta", None) and frames[0].meta.data_type is not None:
        data_type = frames[0].meta.data_type
    label = DataType.parse(data_type).label if data_type is not None else "unknown"
    document: dict = {"data_type": label, "pixel_count": PIXEL_COUNT}
    document.update({k: v for k, v in header.items() if k not in document})
    rows = []
    for frame in frames:
        meta = getattr(frame, "meta", None)
        row: dict = {"timestamp": format_timestamp(meta.timestamp) if meta and meta.timestamp else ""}
        if metadata:
            row.update({name: value for name, value in _meta_fields(meta).items() if value is not None})
        row["values"] = [int(v) for v in np.asarray(frame)]
        rows.append(row)
    document["frames"] = rows
    json.dump(document, out)
    out.write("\n")
    return len(rows)


def read_frames(path: str | os.PathLike, *, format: str | None = None) -> FrameSet:
    """Reads a CSV or JSON file of frames (see the module comment)."""
    kind = _format_for(path, format)
    with open(path, newline="", encoding="utf-8") as source:
        if kind == "json":
            return _read_json(json.load(source))
        return _read_csv(source)


def _read_csv(source: io.TextIOBase) -> FrameSet:
    meta: dict[str, str] = {}
    header: list[str] | None = None
    rows: list[list[str]] = []
    for number, row in enumerate(csv.reader(source), start=1):
        if not row or (len(row) == 1 and not row[0].strip()):
            continue
        if row[0].lstrip().startswith("#"):
            key, _, value = ",".join(row).lstrip()[1:].partition(":")
            if key.strip():
                meta[key.strip()] = value.strip()
            continue
        if header is None:
            header = [cell.strip() for cell in row]
            continue
        if len(row) != len(header):
            raise ValueError(f"line {number}: {len(row)} fields, the header has {len(header)}")
        rows.append(row)
    if header is None:
        raise ValueError("no header row")
    pixel_index = {name: i for i, name in enumerate(header) if name.startswith("p") and name[1:].isdigit()}
    missing = [name for name in _PIXEL_COLUMNS if name not in pixel_index]
    if missing:
        raise ValueError(f"the header has no column {missing[0]}")
    order = [pixel_index[name] for name in _PIXEL_COLUMNS]
    values = np.array([[int(row[i]) for i in order] for row in rows], dtype=np.int64).reshape(-1, PIXEL_COUNT)
    values = _as_counts(values)
    others = [i for i, name in enumerate(header) if name not in pixel_index and name != "timestamp"]
    columns = {header[i]: [_cell(row[i]) for row in rows] for i in others}
    stamp = header.index("timestamp") if "timestamp" in header else None
    timestamps = [_timestamp(row[stamp]) for row in rows] if stamp is not None else []
    data_type = meta.get("data_type") or meta.get("data type")
    return FrameSet(values, timestamps, data_type, meta, columns)


def _read_json(document: dict) -> FrameSet:
    frames = document.get("frames")
    if not isinstance(frames, list):
        raise ValueError("no list of frames")
    values = np.array([frame["values"] for frame in frames], dtype=np.int64).reshape(-1, PIXEL_COUNT)
    values = _as_counts(values)
    timestamps = [_timestamp(frame.get("timestamp", "")) for frame in frames]
    keys = sorted({key for frame in frames for key in frame if key not in ("values", "timestamp")})
    columns = {key: [frame.get(key) for frame in frames] for key in keys}
    meta = {key: value for key, value in document.items() if key not in ("frames", "data_type")}
    data_type = document.get("data_type")
    return FrameSet(values, timestamps, data_type, meta, columns)


def _timestamp(text: str) -> _dt.datetime | None:
    return parse_timestamp(text) if text and text.strip() else None


def _as_counts(values: np.ndarray) -> np.ndarray:
    if values.size and (values.min() < 0 or values.max() > 0xFFFF):
        raise ValueError("a value is outside 0 to 65535")
    return values.astype(np.uint16)


def _cell(text: str):
    """A number where the cell is one."""
    text = text.strip()
    if re.fullmatch(r"-?(0|[1-9][0-9]*)", text):
        return int(text)
    if re.fullmatch(r"-?[0-9]+\.[0-9]*([eE][-+]?[0-9]+)?", text):
        return float(text)
    return text
