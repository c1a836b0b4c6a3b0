"""Several programs share the virtual instrument through ``instrumentctl
serve``: a grab, a ``frames()`` loop, the live view and a prober at once,
beside programs that send garbage, stop reading, or leave in the middle of an
exchange. Every reply must reach its asker intact (each frame is checked
against the sensor model), and no program may starve."""

from __future__ import annotations

import csv
import json
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import numpy as np
import pytest

from fake_instrument import FakeInstrument
from test_instrument import HOSTILE_PEERS
from test_virtual_instrument import FIRMWARE_ELF, LAMP, ONE_WIRE_LATE_SAMPLE, TIMEOUT, VIRTUAL_INSTRUMENT
from test_virtual_instrument import VirtualInstrument, model_offset, settle
from vorn_instrument import DataType, Instrument, InstrumentError
from vorn_instrument.protocol import Command, pack

INSTRUMENTCTL = os.environ.get("INSTRUMENTCTL", "")

pytestmark = pytest.mark.skipif(
    not (os.path.exists(VIRTUAL_INSTRUMENT) and os.path.exists(FIRMWARE_ELF) and os.path.exists(INSTRUMENTCTL)),
    reason="needs the virtual instrument, the firmware image and instrumentctl",
)

# The emulator may be built with sanitizers: replies may come late, so the
# server's exchanges wait longer and the tools wait longer still.
REPLY_MARGIN_MS = 1000
TOOL_TIMEOUT_MS = 5000
ROWS = 40


class Server:
    """``instrumentctl serve`` on the instrument's TCP link."""

    def __init__(self, link: str, directory):
        self.log: list[str] = []
        self.process = subprocess.Popen(
            [INSTRUMENTCTL, "--link", link, "serve", "--socket", str(directory / "served.sock"), "--port", "0",
             "--reply-margin", str(REPLY_MARGIN_MS), "--max-clients", "16"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
        )
        threading.Thread(target=self._drain_log, daemon=True).start()
        self.unix = self.tcp = None
        for line in self.process.stdout:
            if line.startswith("link server: unix:"):
                self.unix = line.split(": ", 1)[1].strip()
            elif line.startswith("link server: tcp://"):
                self.tcp = line.split(": ", 1)[1].strip()
            if self.unix and self.tcp:
                break
        assert self.unix and self.tcp, "the server printed no addresses:\n" + "".join(self.log)

    def _drain_log(self) -> None:
        for line in self.process.stderr:
            self.log.append(line)

    def socket_path(self) -> str:
        return self.unix[len("unix:") :]

    def log_count(self, pattern: str, at_least: int, timeout: float = 10.0) -> int:
        """Lines of the log that match, once ``at_least`` of them have been read
        (the log is read by a thread of its own) or ``timeout`` has passed."""
        deadline = time.monotonic() + timeout
        while True:
            found = sum(bool(re.search(pattern, line)) for line in list(self.log))
            if found >= at_least or time.monotonic() >= deadline:
                return found
            time.sleep(0.05)

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=20)


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    instrument = VirtualInstrument(LAMP, strict=False)
    server = Server(instrument.tcp, tmp_path_factory.mktemp("served"))
    yield instrument, server
    code = server.stop()
    running = instrument.still_running()
    instrument.stop()
    assert code == 0, "".join(server.log)
    assert running, "the virtual instrument stopped:\n" + "".join(instrument.output[-40:])
    unexpected = [v for v in instrument.violations() if ONE_WIRE_LATE_SAMPLE not in v]
    assert not unexpected, "violations reported by the board models:\n" + "\n".join(unexpected)


def grab_rows(path) -> list[tuple[int, np.ndarray]]:
    """(sequence, values) of each frame row of a grab's CSV."""
    with open(path, newline="") as source:
        rows = csv.reader(line for line in source if not line.startswith("#"))
        header = next(rows)
        sequence = header.index("sequence")
        first_value = header.index("p0")
        kind = header.index("row")
        return [(int(r[sequence]), np.array(r[first_value : first_value + 515], dtype=np.uint16))
                for r in rows if r[kind] == "frame"]


class Watcher:
    """The live view's frame events, with the time each came."""

    def __init__(self, url: str):
        self.frames: list[tuple[float, int, np.ndarray]] = []
        self._response = urllib.request.urlopen(url + "events", timeout=30)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        event = None
        try:
            for raw in self._response:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    event = line[len("event: ") :]
                elif line.startswith("data: ") and event == "frame":
                    data = json.loads(line[len("data: ") :])
                    self.frames.append((time.monotonic(), data["sequence"], np.array(data["values"], dtype=np.uint16)))
        except Exception:  # closed at the end, from the test's thread
            pass

    def close(self) -> None:
        self._response.close()


def in_background(work, errors: list[str]) -> threading.Thread:
    def run():
        try:
            work()
        except Exception as error:  # reported by the test
            errors.append(f"{work.__name__}: {error!r}")

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def test_programs_share_the_instrument_and_each_gets_its_own_intact_replies(shared, tmp_path):
    instrument, server = shared
    with Instrument.open(server.tcp, timeout=TIMEOUT) as inst:
        settle(inst, instrument.model, 20, lit=True)
        inst.set_data_type("raw")
        offset = model_offset(inst, instrument.model)

    def expected(sequence: int) -> np.ndarray:
        return instrument.model.frames([sequence - offset], 20, True)[0]

    view = subprocess.Popen(
        [INSTRUMENTCTL, "--link", server.unix, "--timeout", str(TOOL_TIMEOUT_MS), "view", "--port", "0",
         "--record-dir", str(tmp_path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    watcher = None
    done = threading.Event()
    errors: list[str] = []
    probes: list[float] = []
    try:
        url = re.match(r"live view: (http://\S+)", view.stdout.readline()).group(1)
        watcher = Watcher(url)

        def probe():
            with Instrument.open(server.tcp, timeout=TIMEOUT) as inst:
                while not done.is_set():
                    assert inst.identity == "QZ7-1699"
                    assert inst.integration_time_ms == 20
                    assert inst.data_type is DataType.RAW
                    probes.append(time.monotonic())

        def flood_garbage():
            noise = random.Random(5)
            with socket.socket(socket.AF_UNIX) as garbage:
                garbage.connect(server.socket_path())
                while not done.is_set():
                    garbage.sendall(bytes(noise.getrandbits(8) for _ in range(4096)))

        # The server drops a program that stops reading, and turns one away while
        # it serves as many as it takes: such a program then meets a closed
        # connection (EPIPE, a reset), which the server's log must account for.
        closed_on = {"deaf": 0, "leaver": 0}

        def ask_and_never_read():
            while not done.is_set():
                try:
                    with socket.socket(socket.AF_UNIX) as deaf:
                        deaf.connect(server.socket_path())
                        while not done.is_set():
                            deaf.sendall(pack(Command.REQUEST_FRAME_WITH_STATE, b"\x00"))
                            time.sleep(0.005)
                except (BrokenPipeError, ConnectionResetError):
                    closed_on["deaf"] += 1

        def ask_and_leave():
            while not done.is_set():
                try:
                    with socket.socket(socket.AF_UNIX) as leaver:
                        leaver.connect(server.socket_path())
                        leaver.sendall(pack(Command.REQUEST_FRAME_WITH_STATE, b"\x00"))
                        time.sleep(0.005)
                except (BrokenPipeError, ConnectionResetError):
                    closed_on["leaver"] += 1
                time.sleep(0.1)

        python_frames: list = []

        def frames_loop():
            with Instrument.open(server.unix, timeout=TIMEOUT) as inst:
                python_frames.extend(inst.frames(ROWS))

        helpers = [in_background(work, errors) for work in (probe, flood_garbage, ask_and_never_read, ask_and_leave)]
        started = time.monotonic()
        loop = in_background(frames_loop, errors)
        grab = subprocess.run(
            [INSTRUMENTCTL, "--link", server.unix, "--timeout", str(TOOL_TIMEOUT_MS), "grab", "-n", str(ROWS),
             "--type", "raw", "-o", str(tmp_path / "grab.csv")],
            capture_output=True, text=True, timeout=300,
        )
        grab_ended = time.monotonic()
        loop.join(timeout=300)
    finally:
        done.set()
        if watcher:
            watcher.close()
        view.send_signal(signal.SIGINT)
        view.wait(timeout=20)
    for helper in helpers:
        helper.join(timeout=30)

    assert not errors, errors
    dropped = server.log_count(r"dropped client .*it stopped reading", closed_on["deaf"])
    assert closed_on["deaf"] <= dropped, "".join(server.log)
    turned_away = server.log_count(r"turned a program away", closed_on["leaver"])
    assert closed_on["leaver"] <= turned_away, "".join(server.log)
    assert grab.returncode == 0, grab.stderr
    rows = grab_rows(tmp_path / "grab.csv")
    assert len(rows) == ROWS
    for sequence, values in rows:
        np.testing.assert_array_equal(values, expected(sequence), err_msg=f"grab row of frame {sequence}")
    assert [s for s, _ in rows] == sorted({s for s, _ in rows}), "each frame once, in order"

    assert len(python_frames) == ROWS
    for frame in python_frames:
        np.testing.assert_array_equal(frame, expected(frame.sequence), err_msg=f"frames() frame {frame.sequence}")

    shown = [(t, s, v) for t, s, v in watcher.frames if s is not None]
    assert shown, "the live view showed no frame"
    for _, sequence, values in shown:
        np.testing.assert_array_equal(values, expected(sequence), err_msg=f"live view frame {sequence}")

    # Nobody starved: the watchers kept being served while the grab ran.
    assert sum(started <= t <= grab_ended for t, _, _ in shown) >= 5
    assert sum(started <= t <= grab_ended for t in probes) >= 5


def test_a_setting_one_program_changes_is_what_the_others_see(shared):
    _, server = shared
    with Instrument.open(server.unix, timeout=TIMEOUT) as changer, Instrument.open(server.tcp, timeout=TIMEOUT) as watcher:
        watcher.frame("raw")
        changer.integration_time_ms = 30
        frame = watcher.frame("raw", fresh=True)
        assert frame.meta.integration_time_ms == 30
        changer.integration_time_ms = 20
    deadline = time.monotonic() + 5
    pattern = re.compile(r"client \d+ \(python3, pid %d\) set the integration time to 30 ms \(was 20 ms\)" % os.getpid())
    while not any(pattern.search(line) for line in server.log) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert any(pattern.search(line) for line in server.log), "".join(server.log)


@pytest.mark.parametrize("transport, chunk, rate", HOSTILE_PEERS.values(), ids=HOSTILE_PEERS.keys())
def test_no_instrument_keeps_a_call_through_the_server_past_its_deadline(transport, chunk, rate, tmp_path):
    timeout, retries = 0.3, 2
    with FakeInstrument(transport) as fake:
        fake.stream(chunk, rate)
        server = Server(fake.link, tmp_path)
        try:
            with Instrument.open(server.unix, timeout=timeout, retries=retries) as inst:
                for call in (lambda: inst.identity, lambda: setattr(inst, "integration_time_ms", 30)):
                    started = time.monotonic()
                    with pytest.raises(InstrumentError):
                        call()
                    # A generous margin for a loaded machine.
                    assert time.monotonic() - started < (retries + 1) * timeout + 2.0
        finally:
            code = server.stop()
    assert code == 0, "".join(server.log)
