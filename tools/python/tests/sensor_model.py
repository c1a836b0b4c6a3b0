"""The emulated sensor module's frames, computed independently of it: the
dark level, the scene's light over the integration time while shutter 1 is
open, and the seeded noise of each frame (SplitMix64 over seed, frame and
pixel), clamped to 16 bits."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

SENSOR_VALUES = 514  # the last of the instrument's 515 values has no sensor value behind it
_MASK = (1 << 64) - 1


def _mix64(x: int) -> int:
    x = (x + 0x9E3779B97F4A7C15) & _MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & _MASK
    return x ^ (x >> 31)


def _mix64_array(x: np.ndarray) -> np.ndarray:
    with np.errstate(over="ignore"):
        x = x + np.uint64(0x9E3779B97F4A7C15)
        x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return x ^ (x >> np.uint64(31))


def noise(seed: int, sequences: np.ndarray, pixels: np.ndarray, amplitude: int) -> np.ndarray:
    """Noise of every (sequence, pixel) pair: an array sequences x pixels."""
    if amplitude == 0:
        return np.zeros((len(sequences), len(pixels)), dtype=np.int64)
    streams = np.array([_mix64(seed ^ _mix64(int(s))) for s in sequences], dtype=np.uint64)
    with np.errstate(over="ignore"):
        values = _mix64_array(streams[:, None] + np.asarray(pixels, dtype=np.uint64)[None, :])
    span = np.uint64(2 * amplitude + 1)
    return (values % span).astype(np.int64) - amplitude


@dataclass(frozen=True)
class Peak:
    center: float
    sigma: float
    counts_per_ms: float


@dataclass(frozen=True)
class SensorModel:
    background: float
    peaks: tuple[Peak, ...]
    dark_level: int
    noise_amplitude: int
    seed: int

    @property
    def scene_text(self) -> str:
        return ",".join([f"bg={self.background:g}"] + [f"{p.center:g}:{p.sigma:g}:{p.counts_per_ms:g}" for p in self.peaks])

    def light(self) -> np.ndarray:
        """Counts per millisecond at each pixel."""
        pixels = np.arange(SENSOR_VALUES, dtype=np.float64)
        total = np.full(SENSOR_VALUES, float(self.background))
        for p in self.peaks:
            d = (pixels - p.center) / p.sigma
            total += p.counts_per_ms * np.array([math.exp(-0.5 * v * v) for v in d])
        return total

    def base(self, integration_ms: float, lit: bool) -> np.ndarray:
        """Values before noise; round half away from zero, like C's round()."""
        light = self.light() * integration_ms if lit else np.zeros(SENSOR_VALUES)
        return self.dark_level + np.floor(light + 0.5)

    def frames(self, sequences, integration_ms: float, lit: bool) -> np.ndarray:
        """The 515 values the instrument holds for each of these sensor
        frames (counted from 0): 514 sensor values and a 0."""
        sequences = np.atleast_1d(np.asarray(sequences, dtype=np.int64))
        values = self.base(integration_ms, lit)[None, :] + noise(
            self.seed, sequences, np.arange(SENSOR_VALUES), self.noise_amplitude
        )
        out = np.zeros((len(sequences), SENSOR_VALUES + 1), dtype=np.uint16)
        out[:, :SENSOR_VALUES] = np.clip(values, 0, 65535).astype(np.uint16)
        return out

    def find_sequence(self, frame: np.ndarray, integration_ms: float, lit: bool, upto: int, start: int = 0) -> int | None:
        """The sensor frame (start..upto) whose values are exactly ``frame``,
        or None. The noise tells frames apart within the first few pixels."""
        frame = np.asarray(frame)
        head = 8
        base = self.base(integration_ms, lit)[:head]
        for first in range(start, upto + 1, 4096):
            candidates = np.arange(first, min(upto + 1, first + 4096))
            heads = np.clip(base[None, :] + noise(self.seed, candidates, np.arange(head), self.noise_amplitude), 0, 65535)
            for index in np.nonzero((heads == frame[None, :head]).all(axis=1))[0]:
                sequence = int(candidates[index])
                if np.array_equal(self.frames([sequence], integration_ms, lit)[0], frame):
                    return sequence
        return None

    def describe_mismatch(self, frame: np.ndarray, integration_ms: float, lit: bool, near: int) -> str:
        """For a frame that is none of the model's: the sensor frames near
        ``near`` that it resembles most, and where it departs from them (a
        frame torn from two would match one up to a pixel and the next after)."""
        candidates = np.arange(max(near - 20, 0), near + 400)
        equal = self.frames(candidates, integration_ms, lit) == np.asarray(frame)[None, :]
        best = np.argsort(-equal.sum(axis=1))[:2]
        return "; ".join(
            f"sensor frame {int(candidates[i])}: {int(equal[i].sum())} of 515 values equal, "
            f"first difference at pixel {int(np.argmin(equal[i]))}"
            for i in best
        )
