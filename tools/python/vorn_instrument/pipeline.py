"""Frames with their state, requested ahead of their replies.

The instrument answers requests in the order they came, one reply each. A host
that keeps a few frame requests owed has the next one waiting whenever the
instrument ends a frame's transmission, so the instrument copies its newest
frame again at once: one copy per frame's time on the line (11.5 ms), which
sees every sensor frame from an integration time of 12 ms on, however late the
host reads its replies.
"""

from __future__ import annotations

import struct
import time

from .errors import NoReplyError
from .protocol import (FILLER, FRAME_OVERHEAD, FRAME_WITH_STATE_BYTES, HEADER, Command, DataType, carries_computed_crc,
                       pack)

# A frame with its state on the line: 1061 bytes at 923077 baud, 10 bits a byte.
FRAME_WITH_STATE_LINE_TIME_S = (FRAME_WITH_STATE_BYTES + FRAME_OVERHEAD) * 10 / 923077
# From this integration time on, such a frame fits between two sensor frames.
SHORTEST_CARRIED_TIME_MS = 12


def pipelines_requests(kind: DataType | None, integration_time_ms: int) -> bool:
    """Whether frames of ``kind`` are asked for ahead: wherever the line carries
    every frame, and at shorter times for the types that are no average. The
    instrument's loop then waits on its line for each reply and takes only the
    newest frame after it, which at those times would leave frames out of its
    averages: the averages are asked for one request at a time."""
    return integration_time_ms >= SHORTEST_CARRIED_TIME_MS or kind in (DataType.RAW, DataType.RAW_SMOOTHED)
# Owed requests: the host may be late by seven frames' time on the line (80 ms)
# before the instrument runs out of them; 64 bytes of its 200-byte buffer.
DEPTH = 8

_REQUEST = pack(Command.REQUEST_FRAME_WITH_STATE, FILLER)
_REPLY_HEADER = HEADER + bytes([Command.REQUEST_FRAME_WITH_STATE]) + struct.pack(">H", FRAME_WITH_STATE_BYTES)
_REPLY_BYTES = FRAME_WITH_STATE_BYTES + FRAME_OVERHEAD


class FramePipeline:
    """``depth`` frame-with-state requests kept owed on ``link``; ``next()``
    gives the next reply's payload and asks again in its place. Silence for the
    timeout, once every owed reply had time to come, counts as one attempt: the
    owed requests are taken as lost and asked anew. ``close()`` waits out the
    replies still owed, so the next request meets a quiet line."""

    def __init__(self, link, timeout: float, retries: int, depth: int = DEPTH):
        self._link = link
        self._timeout = timeout
        self._retries = retries
        self._depth = max(depth, 1)
        self._owed = 0
        self._buffer = bytearray()

    @property
    def owed(self) -> int:
        return self._owed

    def next(self) -> bytes:
        for _ in range(max(self._retries, 0) + 1):
            while self._owed < self._depth:
                self._link.write(_REQUEST, self._timeout)
                self._owed += 1
            payload = self._read(time.monotonic() + self._timeout + self._owed * FRAME_WITH_STATE_LINE_TIME_S)
            if payload is not None:
                return payload
            # What was owed is lost (or beyond use): ask anew on a quiet line.
            self._owed = 0
            self._buffer.clear()
            self._link.discard_input()
        raise NoReplyError(f"no reply to request-frame-with-state after {self._retries + 1} attempts "
                           f"({self._timeout * 1000:.0f} ms each, with {self._depth} requests pipelined)")

    def close(self) -> None:
        deadline = time.monotonic() + self._timeout + self._owed * FRAME_WITH_STATE_LINE_TIME_S
        while self._owed > 0 and self._read(deadline) is not None:
            pass
        self._owed = 0
        self._buffer.clear()

    def _read(self, deadline: float) -> bytes | None:
        while True:
            payload = self._take_reply()
            if payload is not None:
                self._owed -= 1
                return payload
            data = self._link.read_some(deadline)
            if not data:
                return None
            self._buffer += data

    def _take_reply(self) -> bytes | None:
        """The first intact reply in the buffer, the bytes up to its end dropped;
        None when none is whole yet."""
        buffer = self._buffer
        while (start := buffer.find(_REPLY_HEADER)) >= 0:
            end = start + _REPLY_BYTES
            if len(buffer) < end:
                del buffer[:start]
                return None
            if carries_computed_crc(buffer, start, end):
                payload = bytes(buffer[start + 5 : end - 2])
                del buffer[:end]
                return payload
            del buffer[: start + 1]  # a damaged reply, or a false header: look behind it
        keep = len(_REPLY_HEADER) - 1  # the tail may begin a header
        if len(buffer) > keep:
            del buffer[:-keep]
        return None
