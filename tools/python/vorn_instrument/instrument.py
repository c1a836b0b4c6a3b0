"""The instrument as a Python object."""

from __future__ import annotations

import math
import struct
import time
import warnings
from dataclasses import dataclass, field
from enum import Enum
from typing import Iterator

from .calibration import Calibration, NoCalibrationError, checked_calibration, find_calibration, firmware_version_key
from .errors import (
    DamagedReplyError,
    InstrumentError,
    NoReplyError,
    NoResultError,
    RefusedArgumentError,
    SettingsChangedError,
    UnexpectedReplyError,
)
from .frames import Frame, FrameMeta, utc_now
from .link import Link
from .pipeline import FRAME_WITH_STATE_LINE_TIME_S, SHORTEST_CARRIED_TIME_MS, FramePipeline, pipelines_requests
from .protocol import (
    FILLER,
    FRAME_PAYLOAD_BYTES,
    FRAME_WITH_STATE_BYTES,
    HEALTH_HEADER_BYTES,
    HEALTH_MAX_BYTES,
    STATE_BYTES,
    AcquisitionState,
    Command,
    DataType,
    ReplyScanner,
    ScanStatus,
    pack,
    parse_health,
    parse_state,
    parse_version,
)

# The instrument tells the sensor module the time in microseconds as a 32-bit
# number: beyond this many milliseconds it would be told another time.
MAX_INTEGRATION_TIME_MS = 4294967
# The automatic exposure makes steps only strictly inside 10..100 ms.
MIN_ADJUSTABLE_TIME_MS = 11
MAX_ADJUSTABLE_TIME_MS = 99
# It aims the brightest pixel at 90 % of full scale, accepting down to 95 % of that.
EXPOSURE_TARGET = int(90 * 65535.0 / 100.0)  # 58981
EXPOSURE_WINDOW = (math.ceil(0.95 * EXPOSURE_TARGET), EXPOSURE_TARGET)  # 56032..58981
# Time a frame occupies the line (1037 bytes at 923077 baud, 10 bits a byte),
# the shortest frame period there is.
FRAME_LINE_TIME_S = 0.0113
# The thermometer converts between readings: a reading returns the conversion
# that the previous one started (at most 750 ms).
TEMPERATURE_CONVERSION_S = 0.8
# After an interruption: how long an adjustment is asked to end, and how long
# each ask has to take effect (a step takes about a second).
ADJUSTMENT_END_WAIT_S = 10.0
ADJUSTMENT_STEP_WAIT_S = 2.5


class RepeatsPossibleWarning(UserWarning):
    """The firmware does not tell which sensor frame a reply holds, so frames
    may repeat and block averages may be partial."""


class LineRateWarning(UserWarning):
    """At this integration time the sensor delivers frames faster than the line
    carries them with their state: some frames will not be given (their
    sequence numbers show which)."""


@dataclass(frozen=True)
class _RunSettings:
    """What a run of frames promises of every frame."""

    data_type: DataType
    block_length: int | None  # block averages only
    integration_time_ms: int
    shutters: tuple[bool, bool]

    @classmethod
    def of(cls, state: AcquisitionState, kind: DataType | None = None) -> "_RunSettings":
        data_type = kind if kind is not None else state.data_type
        block = state.block_length if data_type.is_block_average else None
        return cls(data_type, block, state.integration_time_ms, state.shutters)

    def change(self, state: AcquisitionState) -> str:
        """What changed in words ("data type changed to raw"), or ""."""
        if state.data_type is not self.data_type:
            return f"data type changed to {state.data_type.label}"
        if self.block_length is not None and state.block_length != self.block_length:
            return f"block length changed to {state.block_length}"
        if state.integration_time_ms != self.integration_time_ms:
            return f"integration time changed to {state.integration_time_ms} ms"
        moved = [f"shutter {n} {'opened' if now else 'closed'}"
                 for n, (was, now) in enumerate(zip(self.shutters, state.shutters), start=1) if was != now]
        return " and ".join(moved)


class AttemptOutcome(Enum):
    REPLY = "reply"
    SILENCE = "no reply"
    DAMAGED = "damaged reply"
    FOREIGN = "wrong frame"
    ECHO_DIFFERS = "echo differs"


@dataclass
class CallReport:
    """What each attempt of the last call met (``Instrument.last_call``)."""

    command: Command
    attempts: list[AttemptOutcome] = field(default_factory=list)


class ExposureStatus(Enum):
    REACHED = "the peak is in the window"
    TOO_DARK = "too dark even at the longest time the adjustment steps to"
    SATURATED = "saturated even at the shortest time the adjustment steps to"
    MISSED = "the adjustment ended outside the window (did the light change?)"


@dataclass(frozen=True)
class ExposureOutcome:
    """How an automatic exposure ended, judged from a fresh raw frame taken
    after it: the time it left, that frame's peak, and whether the peak is in
    the window (or why not)."""

    status: ExposureStatus
    integration_time_ms: int
    peak: int
    window: tuple[int, int] = EXPOSURE_WINDOW

    @property
    def reached(self) -> bool:
        return self.status is ExposureStatus.REACHED

    def __str__(self) -> str:
        low, high = self.window
        return (
            f"{self.integration_time_ms} ms, peak {self.peak} (window {low} to {high}): {self.status.value}"
        )


def judge_exposure(integration_time_ms: int, peak: int) -> ExposureOutcome:
    low, high = EXPOSURE_WINDOW
    if low <= peak <= high:
        status = ExposureStatus.REACHED
    elif peak < low and integration_time_ms >= MAX_ADJUSTABLE_TIME_MS:
        status = ExposureStatus.TOO_DARK
    elif peak > high and integration_time_ms <= MIN_ADJUSTABLE_TIME_MS:
        status = ExposureStatus.SATURATED
    else:
        status = ExposureStatus.MISSED
    return ExposureOutcome(status, integration_time_ms, peak)


class Shutter:
    """One of the two shutters; shutter 1 lets the light onto the sensor."""

    def __init__(self, instrument: "Instrument", number: int):
        self._instrument = instrument
        self.number = number

    def open(self) -> None:
        self._instrument._exchange(Command.SHUTTER_OPEN, bytes([self.number]), 1, echo=True)

    def close(self) -> None:
        self._instrument._exchange(Command.SHUTTER_CLOSE, bytes([self.number]), 1, echo=True)

    def __repr__(self) -> str:
        return f"Shutter({self.number})"


class Instrument:
    """The instrument on one link.

    Every call waits ``timeout`` seconds for its reply and is sent again up to
    ``retries`` times after silence or a damaged reply (every request is safe
    to repeat); then it raises NoReplyError, DamagedReplyError or
    UnexpectedReplyError. A broken link raises LinkError at once.
    """

    def __init__(self, link: Link, timeout: float = 0.3, retries: int = 2, calibration=None):
        self._link = link
        # None: the instrument's own file, looked up at the first need.
        self._calibration_given = calibration
        self._calibration: Calibration | None = None
        self._calibration_known = False
        self.timeout = timeout
        self.retries = retries
        self.last_call: CallReport | None = None
        self._version: dict[str, str] | None = None
        self._version_known = False
        self._block_length = 1  # as last set through this object (1 after power-up)
        self._pipeline: FramePipeline | None = None  # frame requests owed by a frames() run

    @classmethod
    def open(cls, link: str, *, timeout: float = 0.3, retries: int = 2, connect_timeout: float = 2.0,
             calibration=None) -> "Instrument":
        """``link``: a serial device ("/dev/ttyUSB0", the pty of the virtual
        instrument), "tcp://host:port" (also "socket://host:port"), or
        "unix:PATH", the socket of ``instrumentctl serve``. ``calibration``: a
        Calibration or its file for this instrument; by default the one
        ``instrumentctl calibrate`` kept for it, if any."""
        return cls(Link(link, connect_timeout), timeout, retries, calibration)

    def close(self) -> None:
        self._link.close()

    def __enter__(self) -> "Instrument":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def link(self) -> str:
        return self._link.description

    # --- one request, one reply -------------------------------------------

    def _exchange(
        self, command: Command, payload: bytes, reply_length: int, *, echo: bool = False, max_length: int | None = None
    ) -> bytes:
        self._end_pipeline()
        command = Command(command)
        self.last_call = report = CallReport(command)
        frame = pack(command, payload)
        detail = "nothing"
        for _ in range(max(self.retries, 0) + 1):
            # Everything an attempt does ends by its deadline, however the bytes come.
            deadline = time.monotonic() + self.timeout
            # What is still in the input belongs to an attempt already given up on.
            self._link.discard_input(deadline)
            self._link.write(frame, deadline)
            scanner = ReplyScanner(command, reply_length, max_length)
            status = self._read_reply(scanner, deadline)
            if status is ScanStatus.COMPLETE:
                if not echo or scanner.payload == payload:
                    report.attempts.append(AttemptOutcome.REPLY)
                    return scanner.payload
                report.attempts.append(AttemptOutcome.ECHO_DIFFERS)
                detail = f"the reply repeated {scanner.payload.hex(' ')} instead of {payload.hex(' ')}"
            elif status is ScanStatus.DAMAGED:
                report.attempts.append(AttemptOutcome.DAMAGED)
                detail = scanner.describe()
            elif scanner.bytes_seen == 0:
                report.attempts.append(AttemptOutcome.SILENCE)
            else:
                foreign = scanner.saw_foreign_frame()
                report.attempts.append(AttemptOutcome.FOREIGN if foreign else AttemptOutcome.DAMAGED)
                detail = scanner.describe()
        raise self._failure(report, detail)

    def _read_reply(self, scanner: ReplyScanner, deadline: float, quiet_after_damage: float = 0.03) -> ScanStatus:
        status = ScanStatus.INCOMPLETE
        while True:
            if status is ScanStatus.DAMAGED:
                # The reply came damaged; wait only while more bytes still come
                # (the intact reply may follow a false header in noise).
                deadline = min(deadline, time.monotonic() + quiet_after_damage)
            data = self._link.read_some(deadline)
            if not data:
                return status
            status = scanner.feed(data)
            if status is ScanStatus.COMPLETE:
                return status

    def _failure(self, report: CallReport, detail: str) -> InstrumentError:
        name = report.command.name.lower().replace("_", "-")
        count = len(report.attempts)
        if all(a is AttemptOutcome.SILENCE for a in report.attempts):
            return NoReplyError(
                f"no reply to {name} after {count} attempt{'s' if count != 1 else ''} ({self.timeout * 1000:.0f} ms each)"
            )
        names = ", ".join(a.value for a in report.attempts)
        message = f"no intact reply to {name} after {count} attempts ({names}); last received: {detail}"
        if any(a in (AttemptOutcome.FOREIGN, AttemptOutcome.ECHO_DIFFERS) for a in report.attempts):
            return UnexpectedReplyError(message)
        return DamagedReplyError(message)

    # --- settings and readings -------------------------------------------

    @property
    def identity(self) -> str:
        """The identity, e.g. "QZ7-1699"."""
        return self._exchange(Command.GET_IDENTITY, FILLER, 8).decode("ascii", "backslashreplace")

    @property
    def integration_time_ms(self) -> int:
        return struct.unpack(">I", self._exchange(Command.GET_INTEGRATION_TIME, FILLER, 4))[0]

    @integration_time_ms.setter
    def integration_time_ms(self, milliseconds: int) -> None:
        if isinstance(milliseconds, bool) or not isinstance(milliseconds, int):
            raise RefusedArgumentError(f"integration time {milliseconds!r}: a whole number of milliseconds")
        if not 1 <= milliseconds <= MAX_INTEGRATION_TIME_MS:
            raise RefusedArgumentError(
                f"integration time {milliseconds} ms is outside 1 to {MAX_INTEGRATION_TIME_MS} ms"
            )
        self._exchange(Command.SET_INTEGRATION_TIME, struct.pack(">I", milliseconds), 4, echo=True)

    @property
    def temperature_c(self) -> float:
        """The thermometer's reading in degrees Celsius, NaN when it has none
        (no thermometer, damaged data, first conversion after power-up).

        The thermometer converts between readings: this returns the conversion
        started by the previous reading. ``read_temperature(fresh=True)``
        waits for one of its own."""
        return self.read_temperature()

    def read_temperature(self, fresh: bool = False) -> float:
        if fresh:
            self._read_temperature_once()
            time.sleep(TEMPERATURE_CONVERSION_S)
        return self._read_temperature_once()

    def _read_temperature_once(self) -> float:
        return struct.unpack(">f", self._exchange(Command.GET_TEMPERATURE, FILLER, 4))[0]

    def shutter(self, number: int) -> Shutter:
        if number not in (1, 2):
            raise RefusedArgumentError(f"shutter {number!r}: the instrument has shutters 1 and 2")
        return Shutter(self, number)

    @property
    def data_type(self) -> DataType:
        """What a frame request returns now."""
        code = self._exchange(Command.GET_DATA_TYPE, FILLER, 1)[0]
        try:
            return DataType(code)
        except ValueError:
            raise UnexpectedReplyError(f"the instrument reports data type {code}, which does not exist") from None

    def set_data_type(self, kind: DataType | str | int, block: int = 1) -> DataType:
        """Chooses what frame requests return; ``block`` is the block length
        of the averages (1 to 255)."""
        try:
            data_type = DataType.parse(kind)
        except ValueError as error:
            raise RefusedArgumentError(str(error)) from None
        if isinstance(block, bool) or not isinstance(block, int) or not 1 <= block <= 255:
            raise RefusedArgumentError(f"block length {block!r} is outside 1 to 255")
        # Byte 0 is stored whole: bit 7 (a frame request) stays clear.
        self._exchange(Command.SET_DATA_TYPE, bytes([int(data_type), 0, 0, 0, block]), 5, echo=True)
        self._block_length = block
        return data_type

    def start_exposure_adjust(self) -> None:
        """Starts the automatic exposure and returns at once; see auto_expose()."""
        self._exchange(Command.START_EXPOSURE_ADJUST, FILLER, 1, echo=True)

    # --- the firmware's extension ----------------------------------------

    @property
    def firmware_version(self) -> dict[str, str] | None:
        """``{"version": ..., "build": ...}``, or None for a firmware that
        does not answer (one without frame state either)."""
        if not self._version_known:
            try:
                payload = self._exchange(Command.GET_FIRMWARE_VERSION, FILLER, 1, max_length=64)
            except NoReplyError:
                self._version = None
            else:
                self._version = parse_version(payload)
            self._version_known = True
        return self._version

    def health(self) -> dict[str, int]:
        """The firmware's counters since start-up, by name (unsigned 32-bit,
        wrapping): uptime_ms, sensor frames received and torn, host frames
        that failed, bytes dropped or given up, thermometer retries, exposure
        steps, ... (docs/protocol.md, 0x66). A firmware that predates them
        gives no reply: NoReplyError."""
        payload = self._exchange(Command.GET_HEALTH_COUNTERS, FILLER, HEALTH_HEADER_BYTES, max_length=HEALTH_MAX_BYTES)
        try:
            return parse_health(payload)
        except ValueError as error:
            raise UnexpectedReplyError(f"health counters: {error}") from None

    @property
    def has_frame_state(self) -> bool:
        """Whether the firmware tells which sensor frames a reply holds."""
        return self.firmware_version is not None

    # --- the calibrated axis ----------------------------------------------

    @property
    def calibration(self) -> Calibration | None:
        """The calibration this instrument's frames carry (the one given to
        open(), or the instrument's file by identity and firmware version), or
        None: the axis is the pixel index."""
        if not self._calibration_known:
            version = firmware_version_key(self.firmware_version)
            given = self._calibration_given
            self._calibration = (find_calibration(self.identity, version) if given is None
                                 else checked_calibration(given, self.identity, version))
            self._calibration_known = True
        return self._calibration

    def _look_up_calibration(self) -> None:
        """Before a frame call: its frames carry the axis, and the look-up
        (identity and version requests) must not come between two pipelined
        frame requests."""
        _ = self.calibration

    def wavelengths(self):
        """The calibrated axis, one value a pixel (numpy float64), in the
        calibration's unit; NoCalibrationError without one."""
        if self.calibration is None:
            raise NoCalibrationError(
                f"no calibration for {self.identity} firmware {firmware_version_key(self.firmware_version)}: "
                "make one with `instrumentctl calibrate`, or give one to Instrument.open(calibration=...)"
            )
        return self.calibration.axis()

    # --- frames -------------------------------------------------------------

    def frame(self, kind: DataType | str | int | None = None, block: int | None = None, *, fresh: bool = False) -> Frame:
        """The instrument's current frame of ``kind`` (set first, with block
        length ``block``, 1 unless given), or of its current data type. With
        ``fresh``, a frame whose integration began after this call (see
        frames())."""
        data_type = self.set_data_type(kind, block if block is not None else 1) if kind is not None else None
        self._look_up_calibration()
        if fresh:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RepeatsPossibleWarning)
                return next(iter(self.frames(1, fresh=True)))
        if self.has_frame_state:
            return self._request_frame_with_state()[0]
        return self._request_frame_plain(data_type or self.data_type)

    def _request_frame_with_state(self, pipelined: bool = False) -> tuple[Frame, AcquisitionState]:
        if pipelined:
            if self._pipeline is None:
                self._pipeline = FramePipeline(self._link, self.timeout, self.retries)
            self.last_call = CallReport(Command.REQUEST_FRAME_WITH_STATE, [AttemptOutcome.REPLY])
            payload = self._pipeline.next()
        else:
            payload = self._exchange(Command.REQUEST_FRAME_WITH_STATE, FILLER, FRAME_WITH_STATE_BYTES)
        timestamp = utc_now()
        try:
            state = parse_state(payload[:STATE_BYTES])
        except ValueError as error:
            raise UnexpectedReplyError(f"frame with state: {error}") from None
        meta = FrameMeta.from_state(timestamp, state, self.link, self._calibration)
        return Frame.from_bytes(payload[STATE_BYTES:], meta), state

    def frames(
        self,
        n: int,
        kind: DataType | str | int | None = None,
        block: int | None = None,
        *,
        fresh: bool = False,
        allow_repeats: bool = False,
        stall_timeout: float | None = None,
    ) -> Iterator[Frame]:
        """``n`` frames, each one the instrument has not given before.

        With a block-average kind, each frame is a whole block average, each
        block once. The kind (and block length) is set first if given. With
        ``fresh``, only frames whose integration began after this call (after
        moving a shutter or changing the time, the frame then in the
        instrument still shows the old state). A firmware without frame state
        cannot tell repeats apart: then the frames are taken as they come,
        with a RepeatsPossibleWarning, as with ``allow_repeats=True``.
        NoResultError if no new frame comes within ``stall_timeout`` seconds
        (by default ten frame periods, at least 2 s).

        Every frame keeps the settings the run began with: when another client
        (or a restart) changes the data type, the block length of a block
        average, the integration time or a shutter, SettingsChangedError says
        what changed at which row and holds the frames given before. From an
        integration time of 12 ms on, requests are pipelined and every frame
        (every block) is given; below, a LineRateWarning says that some cannot
        be. Other calls on the instrument between two frames are served after
        the requests still owed.
        """
        if isinstance(n, bool) or not isinstance(n, int) or n < 0:
            raise RefusedArgumentError(f"frame count {n!r}: a whole number, 0 or more")
        if kind is not None:
            self.set_data_type(kind, block if block is not None else 1)
        self._look_up_calibration()
        if allow_repeats or not self.has_frame_state:
            if not allow_repeats:
                warnings.warn(
                    RepeatsPossibleWarning(
                        "the firmware does not tell which sensor frame a reply holds: "
                        "frames may repeat and block averages may be partial"
                    ),
                    stacklevel=2,
                )
            return self._frames_as_they_come(n, fresh)
        first = None
        if fresh:
            # The frame on the line now may have begun before; the one after it has not.
            first = (self._request_frame_with_state()[1].frames_received + 2) % 2**32
        return self._distinct_frames(n, first, stall_timeout, DataType.parse(kind) if kind is not None else None)

    def _frames_as_they_come(self, n: int, fresh: bool) -> Iterator[Frame]:
        data_type = self.data_type
        time_ms = self.integration_time_ms
        if fresh:
            periods = 2 + (self._block_length + 1 if data_type.is_block_average else 0)
            time.sleep(periods * max(time_ms / 1000.0, FRAME_LINE_TIME_S))
        for _ in range(n):
            yield self._request_frame_plain(data_type, time_ms)

    def _request_frame_plain(self, data_type: DataType, time_ms: int | None = None) -> Frame:
        payload = self._exchange(Command.REQUEST_FRAME, FILLER, FRAME_PAYLOAD_BYTES)
        meta = FrameMeta(utc_now(), data_type, integration_time_ms=time_ms, link=self.link,
                         calibration=self._calibration)
        return Frame.from_bytes(payload, meta)

    def _end_pipeline(self) -> None:
        """Waits out the replies a frames() run still has owed."""
        pipeline, self._pipeline = self._pipeline, None
        if pipeline is not None:
            pipeline.close()

    def _distinct_frames(
        self, n: int, first: int | None, stall_timeout: float | None, kind: DataType | None
    ) -> Iterator[Frame]:
        last_key: int | None = None
        given: list[Frame] = []
        progress_at = time.monotonic()
        last_received: int | None = None  # frames received, as the last reply said
        last_progress_count: int | None = None
        promised: _RunSettings | None = None
        # Requests ahead from the first row on, where that keeps the instrument's
        # averages whole (see pipelines_requests).
        pipelined = pipelines_requests(kind, self.integration_time_ms)
        try:
            while len(given) < n:
                frame, state = self._request_frame_with_state(pipelined)
                if promised is None:
                    promised = _RunSettings.of(state, kind)
                    if n > 1:  # one frame has no gap to miss
                        _warn_if_the_line_cannot_carry_every_frame(state)
                pipelined = pipelines_requests(state.data_type, state.integration_time_ms)
                reason = _settings_broken(promised, last_received, state, len(given) + 1)
                if reason:
                    raise SettingsChangedError(reason, len(given) + 1, list(given))
                last_received = state.frames_received
                key, begins = _frame_key(state)
                if key != 0 and key != last_key and (first is None or _not_before(begins, first)):
                    last_key = key
                    given.append(frame)
                    yield frame
                    progress_at = time.monotonic()
                    continue
                if state.frames_received != last_progress_count:
                    last_progress_count = state.frames_received
                    progress_at = time.monotonic()
                limit = stall_timeout
                if limit is None:
                    period = max(state.integration_time_ms / 1000.0, FRAME_LINE_TIME_S)
                    limit = max(2.0, 10 * period * (state.block_length + 1 if state.data_type.is_block_average else 1))
                if time.monotonic() - progress_at > limit:
                    raise NoResultError(
                        f"no new {'block' if state.data_type.is_block_average else 'frame'} within {limit:.1f} s "
                        f"(the instrument holds frame {state.sequence}, has received {state.frames_received})"
                    )
        finally:
            self._end_pipeline()

    # --- automatic exposure -------------------------------------------------

    def auto_expose(self, max_wait: float = 60.0, poll: float = 0.5) -> ExposureOutcome:
        """Runs the automatic exposure, waits (at most ``max_wait`` seconds)
        until the instrument measures again, and judges the outcome from a
        fresh raw frame taken after that. The data type in force before is
        restored.

        Interrupted (Ctrl-C, KeyboardInterrupt), it ends the adjustment, which
        would otherwise go on for up to 89 s serving no frames, sets the time
        back to what it was, and raises KeyboardInterrupt saying so."""
        before = self.data_type
        user_time_ms = self.integration_time_ms
        block = self._block_length
        if self.has_frame_state:
            block = self._request_frame_with_state()[1].block_length
        # The adjustment judges the next frame to arrive: let that be one begun
        # now, not one that still shows a shutter or time changed just before.
        self._await_fresh_sensor_frame()
        self.start_exposure_adjust()
        try:
            self._await_measuring(max_wait, poll)
        except KeyboardInterrupt:
            raise KeyboardInterrupt(self._end_adjustment(user_time_ms, poll)) from None
        time_ms = self.integration_time_ms
        self.set_data_type(DataType.RAW)
        try:
            frame = self._fresh_raw_frame()
        finally:
            self.set_data_type(before, max(block, 1))
        return judge_exposure(time_ms, int(frame.max()))

    def _end_adjustment(self, user_time_ms: int, poll: float) -> str:
        """Ends a running adjustment (a time outside the range it steps in ends
        it at its next step), then sets the user's time back; says how it went."""
        ends_it = not MIN_ADJUSTABLE_TIME_MS <= user_time_ms <= MAX_ADJUSTABLE_TIME_MS
        ending_ms = user_time_ms if ends_it else MAX_ADJUSTABLE_TIME_MS + 1
        give_up = time.monotonic() + ADJUSTMENT_END_WAIT_S
        while time.monotonic() < give_up:
            try:
                # Sent during a step's wait, the request is answered only when the wait
                # ends, which may be after the call gave up on it: asked again until the end shows.
                self.integration_time_ms = ending_ms
            except InstrumentError:
                pass
            try:
                self._await_measuring(ADJUSTMENT_STEP_WAIT_S, poll)
            except NoResultError:
                continue
            if not ends_it:
                self.integration_time_ms = user_time_ms
            return f"the adjustment was ended and the integration time set back to {user_time_ms} ms"
        return (f"the instrument did not take the command that ends the adjustment; it goes on adjusting, serving "
                f"no frames, until it ends on its own (at most 89 steps of about 1 s): then set the time to "
                f"{user_time_ms} ms")

    def _await_measuring(self, max_wait: float, poll: float) -> None:
        # While it adjusts, the instrument holds frame requests (it answers
        # others when a step's wait ends); the first frame it serves marks the
        # return to measurement. The request is repeated every
        # `poll`, while the reply is listened for all along.
        self._end_pipeline()
        self.last_call = report = CallReport(Command.REQUEST_FRAME)
        request = pack(Command.REQUEST_FRAME, FILLER)
        give_up = time.monotonic() + max_wait
        scanner = ReplyScanner(Command.REQUEST_FRAME, FRAME_PAYLOAD_BYTES)
        self._link.discard_input(min(time.monotonic() + self.timeout, give_up))
        while (now := time.monotonic()) < give_up:
            resend = min(now + poll, give_up)
            self._link.write(request, resend)
            status = self._read_reply(scanner, resend, quiet_after_damage=0.0)
            if status is ScanStatus.COMPLETE:
                report.attempts.append(AttemptOutcome.REPLY)
                return
            report.attempts.append(AttemptOutcome.DAMAGED if status is ScanStatus.DAMAGED else AttemptOutcome.SILENCE)
            if status is ScanStatus.DAMAGED:
                scanner = ReplyScanner(Command.REQUEST_FRAME, FRAME_PAYLOAD_BYTES)
        raise NoResultError(
            f"the exposure adjustment did not end within {max_wait:g} s; the instrument is still adjusting "
            f"(setting an integration time outside {MIN_ADJUSTABLE_TIME_MS} to {MAX_ADJUSTABLE_TIME_MS} ms ends it)"
        )

    def _await_fresh_sensor_frame(self) -> None:
        """Returns once the frames the instrument receives from now on began
        after the call."""
        time_ms = self.integration_time_ms
        period = max(time_ms / 1000.0, FRAME_LINE_TIME_S)
        if not self.has_frame_state:
            time.sleep(2 * period)
            return
        wanted = (self._request_frame_with_state()[1].frames_received + 1) % 2**32
        deadline = time.monotonic() + max(2.0, 10 * period)
        while not _not_before(self._request_frame_with_state()[1].frames_received, wanted):
            if time.monotonic() > deadline:
                raise NoResultError(f"no new sensor frame within {10 * period:.1f} s")

    def _fresh_raw_frame(self) -> Frame:
        """A raw frame integrated wholly after this moment."""
        return self.frame(fresh=True)


def _frame_key(state: AcquisitionState) -> tuple[int, int]:
    """What names a frame of the run (0: none to give), and its first sensor
    frame: a block average's block, else the sequence."""
    if state.data_type.is_block_average:
        # Whole, and completed by its newest frame: after a change of block length
        # the buffer can still hold a block begun at the old length.
        whole = state.is_whole_block and state.sequence == state.block_completed_at
        key = state.block_completed_at if whole else 0
        return key, (key - state.block_length + 1) % 2**32
    return state.sequence, state.sequence


def _settings_broken(promised: _RunSettings, last_received: int | None, state: AcquisitionState, row: int) -> str:
    """Why a run cannot go on at ``row`` (a restart, a setting another client
    changed), or ""."""
    if last_received is not None and not _not_before(state.frames_received, last_received):
        return (f"the instrument restarted (its frame count began again) at row {row}: "
                "it runs with its power-up settings")
    change = promised.change(state)
    return f"{change} by another client at row {row}" if change else ""


def _warn_if_the_line_cannot_carry_every_frame(state: AcquisitionState) -> None:
    if state.data_type.is_block_average or state.integration_time_ms >= SHORTEST_CARRIED_TIME_MS:
        return
    warnings.warn(
        LineRateWarning(
            f"at {state.integration_time_ms} ms the sensor delivers frames faster than the line carries them with "
            f"their state (one every {FRAME_WITH_STATE_LINE_TIME_S * 1000:.1f} ms): some frames will not be given "
            f"(the sequence numbers show which); from {SHORTEST_CARRIED_TIME_MS} ms on every frame is"
        ),
        stacklevel=4,
    )


def _not_before(sequence: int, first: int) -> bool:
    """Whether frame ``sequence`` is ``first`` or later; frame counts wrap."""
    return (sequence - first) % 2**32 < 2**31
