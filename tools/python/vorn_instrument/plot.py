"""A frame (or the mean of several) as a plot; needs matplotlib."""

from __future__ import annotations

from typing import Sequence

import numpy as np

from .frames import Frame, format_timestamp
from .protocol import DataType


def _what(frames: Sequence[Frame], meta) -> str:
    """What the plot holds, counting sensor frames where a frame holds several
    ("mean of 100 block averages of 4 frames (400 frames)")."""
    n = len(frames)
    kind = meta.data_type if meta is not None else None
    sequences = [getattr(f, "sequence", None) for f in frames]
    distinct = "distinct " if n > 1 and None not in sequences and len(set(sequences)) == n else ""
    if kind is not None and kind.is_block_average and meta.block_length:
        smoothed = "smoothed " if kind is DataType.AVERAGE_SMOOTHED else ""
        if n == 1:
            return f"{smoothed}block average of {meta.block_length} frames"
        return f"mean of {n} {smoothed}block averages of {meta.block_length} frames ({n * meta.block_length} frames)"
    if kind is DataType.MOVING_AVERAGE:
        if n == 1:
            return "moving average of ten frames"
        return f"mean of {n} {distinct}moving averages of ten frames each"
    name = f"{kind.label} " if kind is not None else ""
    return f"{name}frame" if n == 1 else f"mean of {n} {distinct}{name}frames"


def _title(frames: Sequence[Frame]) -> str:
    meta = getattr(frames[-1], "meta", None)
    parts = [_what(frames, meta)]
    if meta is not None:
        if meta.integration_time_ms is not None:
            parts.append(f"{meta.integration_time_ms} ms")
        if meta.sequence is not None:
            parts.append(f"sequence {meta.sequence}")
        if meta.timestamp is not None:
            parts.append(format_timestamp(meta.timestamp))
    return ", ".join(parts)


def plot(frames: Frame | Sequence[Frame], ax=None, *, title: str | None = None, pixels: bool = False,
         **line_options):
    """Counts against the calibrated axis (``pixels=True``, or no
    calibration: against pixel) on ``ax`` (a new figure's axes if None);
    several frames are averaged. Returns the axes."""
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:  # matplotlib is optional
        raise ImportError("plot() needs matplotlib (Debian: python3-matplotlib)") from error
    group = [frames] if isinstance(frames, np.ndarray) and np.ndim(frames) == 1 else list(frames)
    if not group:
        raise ValueError("nothing to plot")
    values = np.mean([np.asarray(f, dtype=np.float64) for f in group], axis=0)
    if ax is None:
        _, ax = plt.subplots(figsize=(10.24, 6.0))
    last = group[-1]
    calibrated = not pixels and isinstance(last, Frame) and last.meta is not None and last.meta.calibration
    x = last.axis if calibrated else np.arange(values.size)
    ax.plot(x, values, **line_options)
    ax.set_xlabel(last.axis_label if calibrated else "pixel")
    ax.set_ylabel("counts")
    ax.set_xlim(min(x[0], x[-1]), max(x[0], x[-1]))
    ax.set_title(title if title is not None else _title(group))
    ax.grid(True, alpha=0.3)
    return ax
