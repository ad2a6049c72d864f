"""Finding and checking libcpci: each case loads the library in a fresh interpreter, since a
process loads it once."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

from cpci._lib import file_version

PROBE = "import cpci; print(cpci.load_library())"


def load_with(library):
    env = dict(os.environ)
    if library is None:
        env.pop("CPCI_LIBRARY", None)
    else:
        env["CPCI_LIBRARY"] = str(library)
    return subprocess.run([os.environ.get("CPCI_PYTHON3", sys.executable), "-c", PROBE], env=env,
                          capture_output=True, text=True, timeout=60)


def built_library():
    return os.path.realpath(os.environ["CPCI_LIBRARY"])


def test_the_build_library_loads_with_its_version():
    result = load_with(os.environ["CPCI_LIBRARY"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == built_library()


@pytest.mark.parametrize(
    "name, version",
    [
        ("/usr/lib/x86_64-linux-gnu/libcpci.so.1.0.0", (1, 0, 0)),
        ("libcpci.so.12.3.45", (12, 3, 45)),
        ("libcpci.so.1", None),
        ("/tmp/copy.so", None),
    ],
)
def test_version_from_the_file_name(name, version):
    assert file_version(name) == version


def test_a_missing_library_says_how_to_get_one(tmp_path):
    result = load_with(tmp_path / "libcpci.so.1")
    assert result.returncode != 0
    assert "cpci.LibraryError" in result.stderr or "LibraryError" in result.stderr
    assert f"CPCI_LIBRARY={tmp_path / 'libcpci.so.1'} cannot be loaded" in result.stderr


def test_a_library_too_old_by_its_version_is_refused(tmp_path):
    old = tmp_path / "libcpci.so.0.9.0"
    shutil.copy(built_library(), old)
    result = load_with(old)
    assert result.returncode != 0
    assert f"{old} is libcpci 0.9.0; this package needs 1.x from 1.0.0 on" in result.stderr


def test_a_library_without_the_interface_is_refused():
    # Any shared object without the cp_* symbols: the C library this interpreter has loaded will
    # do (found in its own map, not through ldconfig, which a normal user's PATH lacks).
    with open("/proc/self/maps") as maps:
        libc = next((line.split()[-1] for line in maps if "/libc.so" in line), "")
    assert libc
    result = load_with(libc)
    assert result.returncode != 0
    assert "is not libcpci 1.0.0 or later: it lacks cp_ErrorText" in result.stderr
    assert "cp_SetAttributeRows" not in result.stderr  # optional: used when there


def test_the_package_carries_the_projects_version():
    import cpci

    assert cpci.__version__ == os.environ["CPCI_PROJECT_VERSION"]


TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("pythonpath", [None, "python"], ids=["not-installed", "on-the-path"])
def test_import_in_the_top_folder_finds_the_package_or_says_why_not(pythonpath):
    # There cpci/ is the C++ library's folder, first on the path as the current folder.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    result = subprocess.run(
        [os.environ.get("CPCI_PYTHON3", sys.executable), "-c",
         "import cpci, cpci.testing; print(cpci.__version__, cpci.__file__)"],
        cwd=TOP, env=env, capture_output=True, text=True, timeout=60)
    if pythonpath is None:
        assert result.returncode != 0
        assert (f"ImportError: 'import cpci' found {TOP}/cpci, the C++ client library's source "
                "folder, and no installed cpci package") in result.stderr
    else:
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == [cpci_version(), f"{TOP}/python/cpci/__init__.py"]


def cpci_version():
    return os.environ["CPCI_PROJECT_VERSION"]
