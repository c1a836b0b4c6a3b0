"""The package as a user meets it: installed offline with one command, and a plot."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vorn_instrument import DataType, Frame, FrameMeta, plot
from vorn_instrument.frames import utc_now

PACKAGE_DIR = Path(__file__).resolve().parents[1]


def test_installs_offline_with_one_command(tmp_path):
    # From a copy, so the build leaves nothing in the source tree.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests"))
    target = tmp_path / "site"
    install = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
         "--target", str(target), str(source)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
        env={**os.environ, "PIP_NO_CACHE_DIR": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"},
    )
    assert install.returncode == 0, install.stdout + install.stderr
    probe = subprocess.run(
        [sys.executable, "-c", "import vorn_instrument, sys; print(vorn_instrument.__file__); "
         "print(vorn_instrument.Instrument.open.__doc__ is not None)"],
        capture_output=True, text=True, timeout=60, cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(target)},
    )
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.splitlines()[0].startswith(str(target))


def test_install_script_makes_an_environment_from_debians_python(tmp_path):
    target = tmp_path / "env"
    done = subprocess.run(["bash", str(PACKAGE_DIR / "install.sh"), str(target)], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "PIP_NO_CACHE_DIR": "1",
                                            "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    assert done.returncode == 0, done.stdout + done.stderr
    probe = subprocess.run([str(target / "bin" / "python3"), "-c", "import vorn_instrument; print('ok')"],
                           capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert probe.stdout == "ok\n", probe.stderr


def test_a_python_without_numpy_is_told_which_one_to_use():
    # As a pyenv or conda Python without Debian's packages meets the package.
    done = subprocess.run([sys.executable, "-c", "import sys; sys.modules['numpy'] = None; import vorn_instrument"],
                          capture_output=True, text=True, timeout=60, cwd=PACKAGE_DIR)
    assert done.returncode != 0
    assert "lacks numpy: use Debian's /usr/bin/python3" in done.stderr, done.stderr


def test_plot_draws_a_frame_with_what_it_is():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    frame = Frame(np.arange(515) * 10, FrameMeta(utc_now(), DataType.RAW, sequence=42, integration_time_ms=20))
    ax = plot(frame)
    title = ax.get_title()
    assert "raw" in title and "20 ms" in title and "sequence 42" in title
    x, y = ax.lines[0].get_data()
    np.testing.assert_array_equal(y, np.arange(515) * 10.0)
    averaged = plot([frame, Frame(np.zeros(515), None)])
    assert "mean of 2 frames" in averaged.get_title()
    np.testing.assert_array_equal(averaged.lines[0].get_data()[1], np.arange(515) * 5.0)
    # Counted in sensor frames where each holds several, as instrumentctl plot counts them.
    blocks = [Frame(np.zeros(515), FrameMeta(utc_now(), DataType.AVERAGE, sequence=4 * n, block_length=4))
              for n in (1, 2, 3)]
    assert plot(blocks).get_title().startswith("mean of 3 block averages of 4 frames (12 frames), ")
    assert plot(blocks[:1]).get_title().startswith("block average of 4 frames, ")
    raw = [Frame(np.zeros(515), FrameMeta(utc_now(), DataType.RAW, sequence=n)) for n in (7, 8)]
    assert plot(raw).get_title().startswith("mean of 2 distinct raw frames, ")
