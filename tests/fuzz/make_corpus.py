#!/usr/bin/env python3
"""Writes the seed corpus of the host-link fuzz target into corpus/ (the noisy inputs
also at the chip's pace; those left the link deaf before the interpreter resynchronised on the next header). Byte 0 of an input is the pace (0: line rate,
1: a loop pass after every byte), the rest goes to the host link."""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
LINE, PER_BYTE = 0, 1


def crc_kermit(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def frame(cmd, payload=b"\x00", crc=None):
    c = crc_kermit(payload) if crc is None else crc
    return bytes([0x55, 0xAA, cmd, len(payload) >> 8, len(payload) & 0xFF]) + payload + bytes([c >> 8, c & 0xFF])


IDENTITY = frame(0x50)
rng = random.Random(1699)

clean = {
    "identity": IDENTITY,
    "identity_crc_bypass": frame(0x50, crc=0xEEEE),
    "set_time_20ms": frame(0x51, bytes([0, 0, 0, 20])),
    "set_time_one_byte": frame(0x51, b"\x01"),
    "start_exposure_adjust": frame(0x52),
    "get_time": frame(0x53),
    "temperature": frame(0x54),
    "shutters": frame(0x55, b"\x01") + frame(0x55, b"\x02") + frame(0x56, b"\x01") + frame(0x55, b"\x03"),
    "data_types": b"".join(frame(0x60, bytes([t, 0, 0, 0, 4])) + frame(0x61) for t in range(6)),
    "set_type_with_request": frame(0x60, bytes([0x81, 0, 0, 0, 8])) + frame(0x62),
    "request_then_get_type": frame(0x61) + frame(0x62),
    "unknown_commands": frame(0x57) + frame(0x63),
}
noisy = {
    "bad_crc": frame(0x50, crc=0x1234),
    "empty_payload_then_request": frame(0x50, b"") + IDENTITY,
    "two_frames_at_once": IDENTITY + frame(0x53),
    "empty_payload_alone": frame(0x00, b""),
    "oversized_header": bytes([0x55, 0xAA, 0x50, 0x01, 0x2C]) + bytes(40),
    "damaged_length": bytes([0x55, 0xAA, 0x50, 0x00, 0xC0]),
    "noise_then_request": bytes([0x13, 0x37, 0x55]) + IDENTITY,
    "headers_only": bytes([0x55, 0xAA] * 120),
    "random_noise": bytes(rng.randrange(256) for _ in range(600)),
    "frames_and_noise": b"".join(frame(rng.choice([0x50, 0x53, 0x61, 0x62])) + bytes(rng.randrange(256) for _ in range(rng.randrange(5)))
                                 for _ in range(30)),
}


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


for name, data in clean.items():
    write(os.path.join(HERE, "corpus"), f"line_{name}", bytes([LINE]) + data)
    write(os.path.join(HERE, "corpus"), f"pass_{name}", bytes([PER_BYTE]) + data)
for name, data in noisy.items():
    write(os.path.join(HERE, "corpus"), f"line_{name}", bytes([LINE]) + data)
    write(os.path.join(HERE, "corpus"), f"pass_{name}", bytes([PER_BYTE]) + data)
