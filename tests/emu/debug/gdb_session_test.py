"""gdb-multiarch, in batch mode, debugging the real image on the virtual board
through its GDB server: breakpoint at mymain, step, register block, a
peripheral register through the models, a write watchpoint on
Receive_Data_Count, monitor commands, Ctrl-C (the interrupt packet), and a
host request that waits while the core is halted and is answered once it runs.

usage: gdb_session_test.py VIRTUAL_INSTRUMENT FIRMWARE_ELF
"""
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

VI, ELF = sys.argv[1:3]
IDENTITY_REQUEST = bytes.fromhex("55AA500001000000")
IDENTITY_REPLY = bytes.fromhex("55AA500008515A372D313639392E8C")
STACK_TOP = 0x24080000  # the linker script's initial MSP


def gdb(port, *commands, interrupt_running=False, timeout=120):
    """Runs gdb-multiarch in batch mode. With interrupt_running, the first
    command must leave the core running: half a second after gdb has sent it,
    SIGINT makes gdb send the interrupt packet, as Ctrl-C does."""
    args = ["gdb-multiarch", "-batch", "-nx", ELF, "-ex", f"target remote 127.0.0.1:{port}"]
    if interrupt_running:
        args += ["-ex", "echo running\\n"]
    for c in commands:
        args += ["-ex", c]
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(p.stdout), daemon=True)
    reader.start()
    if interrupt_running:
        deadline = time.monotonic() + timeout
        while not any(l.startswith("running") for l in list(lines)) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    reader.join(timeout=10)
    out = "".join(lines)
    if p.returncode != 0 and "Program received signal" not in out and "detached" not in out:
        raise AssertionError(f"gdb ended with {p.returncode}:\n{out}")
    return out


def register(output, name):
    m = re.search(rf"^{name}\s+(0x[0-9a-f]+)", output, re.M)
    if not m:
        raise AssertionError(f"no {name} in:\n{output}")
    return int(m.group(1), 16)


def virtual_seconds(output):
    times = re.findall(r"virtual time ([0-9.]+) s", output)
    if not times:
        raise AssertionError("no virtual time in:\n" + output)
    return [float(t) for t in times]


class GdbSessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vi = subprocess.Popen([VI, "--elf", ELF, "--gdb", "0", "--link", "tcp", "--tcp-port", "0",
                                   "--status-interval", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        ports = {}
        deadline = threading.Timer(30, cls.vi.kill)
        deadline.start()
        for line in cls.vi.stdout:
            m = re.match(r"(host link|gdb): tcp://127\.0\.0\.1:(\d+)", line)
            if m:
                ports[m.group(1)] = int(m.group(2))
            if "gdb" in ports:
                break
        deadline.cancel()
        assert "gdb" in ports and "host link" in ports, "no ports announced"
        cls.gdb_port, cls.host_port = ports["gdb"], ports["host link"]
        # Keep reading the program's output so that it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in cls.vi.stdout], daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.vi.terminate()
        try:
            cls.vi.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.vi.kill()
            cls.vi.wait()
        cls.vi.stdout.close()

    def test_a_session_from_reset_vector_to_a_frame(self):
        out = gdb(self.gdb_port,
                  "info registers",
                  "break mymain", "continue",
                  "stepi", "info registers pc",
                  "x/x 0x40011000",
                  "watch Receive_Data_Count", "continue", "delete",
                  "set var Receive_Data_Count = 41", "print Receive_Data_Count",
                  "monitor time",
                  "disconnect")
        # Halted at the reset vector, registers in the M-profile view.
        first = out[:out.index("Breakpoint 1 at")]
        self.assertRegex(first, r"pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <Reset_Handler")
        self.assertEqual(register(first, "sp"), STACK_TOP)
        self.assertEqual(register(first, "msp"), STACK_TOP)
        self.assertEqual(register(first, "xpsr"), 1 << 24, "Thumb state, thread mode")
        for name in ("psp", "primask", "basepri", "faultmask", "control"):
            register(first, name)
        self.assertIn("Breakpoint 1, mymain ()", out)
        self.assertRegex(out, r"pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <mymain\(\)\+\d+>", "one instruction on")
        # USART1.CR1 as the model holds it: the firmware has enabled it (UE, TE, RE).
        cr1 = int(re.search(r"^0x40011000:\s+(0x[0-9a-f]+)", out, re.M).group(1), 16)
        self.assertEqual(cr1 & 0b1101, 0b1101)
        self.assertRegex(out, r"Hardware watchpoint 2: Receive_Data_Count\s+Old value = 0\s+New value = 1")
        self.assertRegex(out, r"\$1 = 41", "memory written and read back")
        self.assertGreater(virtual_seconds(out)[0], 0)

    def test_b_ctrl_c_halts_and_a_waiting_request_is_answered_after_resume(self):
        out = gdb(self.gdb_port, "continue", "monitor time", "disconnect", interrupt_running=True)
        self.assertIn("Program received signal SIGINT", out)
        halted_at = virtual_seconds(out)[0]

        with socket.create_connection(("127.0.0.1", self.host_port), timeout=10) as host:
            host.sendall(IDENTITY_REQUEST)
            host.settimeout(1.0)
            with self.assertRaises(socket.timeout, msg="no reply while the core is halted"):
                host.recv(64)
            # Time stood still; then the core runs on and answers.
            out = gdb(self.gdb_port, "monitor time", "detach")
            self.assertEqual(virtual_seconds(out)[0], halted_at)
            reply = b""
            host.settimeout(20)
            while len(reply) < len(IDENTITY_REPLY):
                chunk = host.recv(64)
                self.assertTrue(chunk, "connection closed")
                reply += chunk
            self.assertEqual(reply, IDENTITY_REPLY)

    def test_c_monitor_reset_boots_again(self):
        out = gdb(self.gdb_port, "monitor reset", "maintenance flush register-cache", "info registers pc",
                  "break mymain", "continue", "monitor time", "detach")
        self.assertIn("board reset", out)
        self.assertRegex(out, r"pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <Reset_Handler")
        self.assertIn("Breakpoint 1, mymain ()", out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
