"""The instrument's host-link frames, built and checked in Python.

A frame is ``55 AA``, the command byte, the payload length (two bytes, most
significant first), the payload and the CRC-16/KERMIT of the payload (two
bytes, high byte first). A reply carries the command code of its request.
"""

from __future__ import annotations

import binascii
import re
import struct
from dataclasses import dataclass
from enum import Enum, IntEnum

HEADER = b"\x55\xaa"
FRAME_OVERHEAD = 7
_HEADER_BYTES = 5  # 55 AA, command, length high, length low
PIXEL_COUNT = 515
FRAME_PAYLOAD_BYTES = 2 * PIXEL_COUNT

# The instrument never acts on a frame with an empty payload, so requests that
# take no argument carry this one filler byte.
FILLER = b"\x00"


class Command(IntEnum):
    GET_IDENTITY = 0x50
    SET_INTEGRATION_TIME = 0x51
    START_EXPOSURE_ADJUST = 0x52
    GET_INTEGRATION_TIME = 0x53
    GET_TEMPERATURE = 0x54
    SHUTTER_OPEN = 0x55
    SHUTTER_CLOSE = 0x56
    SET_DATA_TYPE = 0x60
    REQUEST_FRAME = 0x61
    GET_DATA_TYPE = 0x62
    # Extension: a frame together with its acquisition state, and the
    # firmware's version. An older firmware answers neither.
    REQUEST_FRAME_WITH_STATE = 0x64
    GET_FIRMWARE_VERSION = 0x65
    # The firmware's health counters; a firmware without them does not answer.
    GET_HEALTH_COUNTERS = 0x66


class DataType(IntEnum):
    """What a frame request returns."""

    RAW = 0  # the newest sensor frame
    AVERAGE = 1  # block average over the block length
    RAW_SMOOTHED = 2  # the newest frame, Gaussian smoothed
    AVERAGE_SMOOTHED = 3  # the block average, smoothed
    MOVING_AVERAGE = 4  # mean of the last ten frames

    @property
    def label(self) -> str:
        """The name used on the command line and in files ("moving-average")."""
        return self.name.lower().replace("_", "-")

    @classmethod
    def parse(cls, kind: "DataType | str | int") -> "DataType":
        """Accepts a DataType, its name ("average", "raw-smoothed") or its code."""
        if isinstance(kind, DataType):
            return kind
        if isinstance(kind, int) and not isinstance(kind, bool):
            return cls(kind)
        if isinstance(kind, str):
            text = kind.strip().lower().replace("_", "-")
            for member in cls:
                if member.label == text:
                    return member
            if text.isdigit():
                return cls(int(text))
        raise ValueError(f"unknown data type {kind!r}: one of {', '.join(m.label for m in cls)} or 0 to 4")

    @property
    def is_block_average(self) -> bool:
        return self in (DataType.AVERAGE, DataType.AVERAGE_SMOOTHED)


# CRC-16/KERMIT is the bit-reflected twin of CRC-16/XMODEM, which the standard
# library computes in C (binascii.crc_hqx, initial value 0): mirror each byte
# going in and the register coming out.
_MIRRORED = bytes(int(f"{byte:08b}"[::-1], 2) for byte in range(256))


def crc16_kermit(data: bytes) -> int:
    """CRC-16/KERMIT: reflected polynomial 0x8408, initial 0, no final XOR."""
    register = binascii.crc_hqx(bytes(data).translate(_MIRRORED), 0)
    return _MIRRORED[register & 0xFF] << 8 | _MIRRORED[register >> 8]


def carries_computed_crc(buffer, start: int, end: int) -> bool:
    """Whether the frame in ``buffer[start:end]`` carries the CRC computed over
    its payload (the instrument never sends the EE EE bypass)."""
    return (buffer[end - 2] << 8 | buffer[end - 1]) == crc16_kermit(buffer[start + _HEADER_BYTES : end - 2])


def pack(command: int, payload: bytes = b"") -> bytes:
    """The whole frame carrying ``payload`` under ``command``."""
    if not 0 <= command <= 0xFF:
        raise ValueError(f"command {command} is not a byte")
    if len(payload) > 0xFFFF:
        raise ValueError(f"payload of {len(payload)} bytes does not fit a frame")
    return (
        HEADER
        + bytes([command])
        + struct.pack(">H", len(payload))
        + bytes(payload)
        + struct.pack(">H", crc16_kermit(payload))
    )


class ScanStatus(Enum):
    INCOMPLETE = "incomplete"  # not (yet) seen whole
    COMPLETE = "complete"  # an intact reply
    DAMAGED = "damaged"  # the reply's header came, but its CRC does not match



def _header_pattern(command: bytes, min_length: int, max_length: int) -> re.Pattern:
    """Headers of ``command`` whose length may lie in the range, found by the
    regular-expression engine rather than byte by byte in Python; the length
    is checked exactly once found."""
    if min_length >> 8 == max_length >> 8:
        high = re.escape(bytes([min_length >> 8]))
        low = b"[" + re.escape(bytes([min_length & 0xFF])) + b"-" + re.escape(bytes([max_length & 0xFF])) + b"]"
    else:
        high, low = b".", b"."
    return re.compile(re.escape(HEADER + command) + high + low, re.DOTALL)


class ReplyScanner:
    """Picks the reply to one request out of whatever the link delivers.

    The reply is known by its command and by the payload lengths it may have,
    so the scanner looks for exactly that header, whatever noise or stale
    bytes come before it, and checks the CRC. A header whose frame fails the
    CRC is remembered and the search goes on behind it, so a false header in
    noise does not hide the real reply. Alongside, it notes the first intact
    frame of any other kind, to say what came instead.

    Each received byte is looked at a bounded number of times and only the
    bytes that may still begin a frame are kept, so a peer that sends without
    end costs time in proportion to its bytes and no more memory than the
    longest frame.
    """

    def __init__(self, command: int, min_length: int, max_length: int | None = None):
        self.command = command
        self.min_length = min_length
        self.max_length = min_length if max_length is None else max_length
        self.payload: bytes | None = None
        self.damaged = False
        self.bytes_seen = 0
        self.other_frame: tuple[int, int] | None = None  # (command, payload length) of the first
        self._reply_header = _header_pattern(bytes([command]), self.min_length, self.max_length)
        self._buffer = bytearray()
        self._next = 0  # first position not yet ruled out as the reply's header
        self._next_other = 0  # first position not yet ruled out as another intact frame

    def feed(self, data: bytes) -> ScanStatus:
        self.bytes_seen += len(data)
        self._buffer += data
        status = self._scan()
        if self.other_frame is None:
            self._scan_other()
        self._forget_ruled_out()
        return status

    def _scan(self) -> ScanStatus:
        buffer = self._buffer
        while match := self._reply_header.search(buffer, self._next):
            start = match.start()
            length = (buffer[start + 3] << 8) | buffer[start + 4]
            if not self.min_length <= length <= self.max_length:
                self._next = start + 1
                continue
            end = start + FRAME_OVERHEAD + length
            if len(buffer) < end:
                self._next = start
                return ScanStatus.DAMAGED if self.damaged else ScanStatus.INCOMPLETE
            if carries_computed_crc(buffer, start, end):
                self.payload = bytes(buffer[start + _HEADER_BYTES : end - 2])
                return ScanStatus.COMPLETE
            self.damaged = True
            self._next = start + 1
        # The last bytes may be the start of a header still to come.
        self._next = max(self._next, len(buffer) - (_HEADER_BYTES - 1))
        return ScanStatus.DAMAGED if self.damaged else ScanStatus.INCOMPLETE

    def _scan_other(self) -> None:
        buffer = self._buffer
        while match := _OTHER_HEADER.search(buffer, self._next_other):
            start = match.start()
            length = (buffer[start + 3] << 8) | buffer[start + 4]
            end = start + FRAME_OVERHEAD + length
            if length > LONGEST_PAYLOAD:
                self._next_other = start + 1
                continue
            if len(buffer) < end:
                self._next_other = start
                return
            if carries_computed_crc(buffer, start, end):
                self.other_frame = (buffer[start + 2], length)
                return
            self._next_other = start + 1
        self._next_other = max(self._next_other, len(buffer) - (_HEADER_BYTES - 1))

    def _forget_ruled_out(self) -> None:
        keep_from = self._next if self.other_frame is not None else min(self._next, self._next_other)
        if keep_from >= 4096:  # in steps, so that dropping stays cheap
            del self._buffer[:keep_from]
            self._next -= keep_from
            self._next_other = max(self._next_other - keep_from, 0)

    def describe(self) -> str:
        """What the bytes were when no intact reply came, in a few words."""
        if not self.bytes_seen:
            return "nothing"
        if self.damaged:
            return f"a reply with a wrong CRC among {self.bytes_seen} bytes"
        if self.other_frame is not None:
            command, length = self.other_frame
            return f"a frame 0x{command:02X} with {length} payload bytes instead of the reply"
        return f"{self.bytes_seen} bytes without the reply's header"

    def saw_foreign_frame(self) -> bool:
        return self.other_frame is not None


# The state block in front of the values of a frame-with-state reply.
STATE_LAYOUT = 1
STATE_BYTES = 24
FRAME_WITH_STATE_BYTES = STATE_BYTES + FRAME_PAYLOAD_BYTES
# The longest payload the instrument sends: only frames up to it are worth a
# CRC when telling what came instead of a reply (a false header in noise may
# declare up to 65535 bytes).
LONGEST_PAYLOAD = FRAME_WITH_STATE_BYTES
_OTHER_HEADER = re.compile(re.escape(HEADER) + b".[\\x00-" + bytes([LONGEST_PAYLOAD >> 8]) + b"].", re.DOTALL)
_STATE = struct.Struct(">BBBBBB2xIIII")


@dataclass(frozen=True)
class AcquisitionState:
    """Where a frame-with-state reply's values come from."""

    data_type: DataType
    measuring: bool
    shutters: tuple[bool, bool]  # shutter 1 open, shutter 2 open
    block_length: int
    block_fill: int
    sequence: int  # newest sensor frame the values hold (0: none yet)
    block_completed_at: int  # frame that last completed a block average (0: none yet)
    integration_time_ms: int
    frames_received: int

    @property
    def is_whole_block(self) -> bool:
        return self.data_type.is_block_average and self.block_length >= 1 and self.block_fill == self.block_length


class LayoutError(ValueError):
    """A frame-with-state reply in a layout this package does not know."""


def parse_state(block: bytes) -> AcquisitionState:
    layout, data_type, mode, shutters, length, fill, sequence, completed, time_ms, received = _STATE.unpack(
        block[:STATE_BYTES]
    )
    if layout != STATE_LAYOUT:
        raise LayoutError(f"state block layout {layout}, this package knows {STATE_LAYOUT}")
    try:
        kind = DataType(data_type)
    except ValueError:
        raise LayoutError(f"state block names data type {data_type}") from None
    return AcquisitionState(
        data_type=kind,
        measuring=mode == 1,
        shutters=(bool(shutters & 1), bool(shutters & 2)),
        block_length=length,
        block_fill=fill,
        sequence=sequence,
        block_completed_at=completed,
        integration_time_ms=time_ms,
        frames_received=received,
    )


def pack_state(state: AcquisitionState) -> bytes:
    """The state block of ``state`` (for fakes and tests)."""
    return _STATE.pack(
        STATE_LAYOUT,
        int(state.data_type),
        1 if state.measuring else 0,
        int(state.shutters[0]) | int(state.shutters[1]) << 1,
        state.block_length,
        state.block_fill,
        state.sequence,
        state.block_completed_at,
        state.integration_time_ms,
        state.frames_received,
    )


# The health counters' reply: layout, counter count, 2 reserved bytes, then the
# counters (unsigned 32-bit, big-endian) in this order; a newer firmware of the
# same layout may append counters.
HEALTH_LAYOUT = 1
HEALTH_HEADER_BYTES = 4
HEALTH_COUNTERS = (
    "uptime_ms",
    "sensor_frames_received",
    "sensor_frames_torn",
    "sensor_rearms_refused",
    "sensor_link_restarts",
    "host_bytes_dropped",
    "host_frames_failed_length",
    "host_frames_failed_crc",
    "host_bytes_given_up_quiet",
    "thermometer_retries",
    "thermometer_failures",
    "exposure_steps",
    "host_transmissions_aborted",
)
HEALTH_MAX_BYTES = HEALTH_HEADER_BYTES + 4 * 255


def parse_health(payload: bytes) -> dict[str, int]:
    """The counters of a health reply by name; one this package does not name
    (a newer firmware's) as ``counter_<index>``."""
    if len(payload) < HEALTH_HEADER_BYTES or payload[0] != HEALTH_LAYOUT:
        layout = payload[0] if payload else None
        raise LayoutError(f"health counters layout {layout}, this package knows {HEALTH_LAYOUT}")
    count = payload[1]
    if len(payload) != HEALTH_HEADER_BYTES + 4 * count:
        raise LayoutError(f"health reply of {len(payload)} bytes declares {count} counters")
    values = struct.unpack(f">{count}I", payload[HEALTH_HEADER_BYTES:])
    return {
        (HEALTH_COUNTERS[i] if i < len(HEALTH_COUNTERS) else f"counter_{i}"): value for i, value in enumerate(values)
    }


def pack_health(counters: list[int]) -> bytes:
    """A health reply's payload (for fakes and tests)."""
    return bytes([HEALTH_LAYOUT, len(counters), 0, 0]) + struct.pack(f">{len(counters)}I", *counters)


def parse_version(payload: bytes) -> dict[str, str]:
    """The ``key=value;...`` pairs of a firmware-version reply.

    Bytes that are not printable ASCII are shown escaped.
    """
    text = "".join(chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02x}" for b in payload)
    pairs: dict[str, str] = {}
    for item in text.split(";"):
        key, sep, value = item.partition("=")
        if sep and key.strip():
            pairs[key.strip()] = value.strip()
    if not pairs:
        pairs["version"] = text
    return pairs
