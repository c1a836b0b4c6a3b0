#!/usr/bin/env python3
"""Whether two firmware images give a strict host the same reply bytes.

A change to how soon replies leave must not change what they hold. The same requests
at the same virtual times go to both images on the virtual board: for each data type
a set-data-type, then data requests 13.7 ms apart (a strict host's pace: each reply is
in before the next request; the phase against the 20 ms sensor frames drifts), frame
and frame-with-state requests in turn. The replies are compared byte for byte,
their times left aside.

  /usr/bin/python3 bench/same_replies.py OLD.elf NEW.elf [--cpi C ...] [--requests-per-type N]
(the Debian interpreter, which has the host package's numpy)
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools/python"))

from vorn_instrument.protocol import pack  # noqa: E402

INSTRUMENT = ROOT / "build/release/emulator/virtual_instrument"
START_MS = 3200.0  # the image answers from about 3.1 s of virtual time on
PERIOD_MS = 13.7


def script(requests_per_type):
    lines, t = [], START_MS
    for data_type in range(5):
        lines.append((t, pack(0x60, bytes([data_type, 0, 0, 0, 8]))))
        t += 5.0
        for i in range(requests_per_type):
            lines.append((t, pack(0x61 if i % 2 == 0 else 0x64, b"\x00")))
            t += PERIOD_MS
    text = "".join(f"{at:.3f} {request.hex(' ').upper()}\n" for at, request in lines)
    return text, t / 1000.0 + 0.1


def replies(elf, script_path, seconds, cpi):
    out = subprocess.run([str(INSTRUMENT), "--elf", str(elf), "--script", str(script_path), "--duration",
                          f"{seconds:.1f}", "--status-interval", "0", "--cpi", str(cpi)],
                         check=True, capture_output=True, text=True).stdout
    return [line.split(": ", 1)[1] for line in out.splitlines() if " ms: " in line]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--cpi", type=float, nargs="+", default=[1.0, 3.0, 5.0])
    parser.add_argument("--requests-per-type", type=int, default=1508)
    args = parser.parse_args()
    text, seconds = script(args.requests_per_type)
    same = True
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "requests.txt"
        path.write_text(text)
        for cpi in args.cpi:
            old, new = replies(args.old, path, seconds, cpi), replies(args.new, path, seconds, cpi)
            differing = sum(1 for a, b in zip(old, new) if a != b) + abs(len(old) - len(new))
            print(f"CPI {cpi:g}: {len(old)} and {len(new)} replies, {differing} differ")
            same = same and differing == 0
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
