"""Fixtures of the veskrd tests: the library, vesk7z beside it, sample and made archives.

The package is imported from this checkout (python/), and the library is
the one VESKRD_READER_LIBRARY names or the package finds (the build tree).
vesk7z is taken from VESK7Z, or from the directory of the library.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the package of this checkout
sys.path.insert(0, HERE)                   # sevenz, the test writer

import veskrd  # noqa: E402

REPOSITORY = os.path.dirname(os.path.dirname(HERE))
SAMPLES = os.path.join(REPOSITORY, "samples")


@pytest.fixture(scope="session", autouse=True)
def library() -> str:
    try:
        return veskrd.library_path()
    except veskrd.LibraryNotFoundError as error:
        pytest.exit(f"{error}", returncode=2)


@pytest.fixture(scope="session")
def vesk7z(library: str) -> str:
    path = os.environ.get("VESK7Z") or os.path.join(os.path.dirname(library), "vesk7z")
    if not os.access(path, os.X_OK):
        pytest.skip(f"no vesk7z at {path} (set VESK7Z)")
    return path


def vesk7z_bytes(vesk7z: str, archive: str, name: str, password: str = "") -> bytes:
    """The bytes vesk7z gives for one entry (x -so)."""
    command = [vesk7z, "x", archive, "-so", name]
    if password:
        command += ["-p", password]
    return subprocess.run(command, check=True, stdout=subprocess.PIPE).stdout


@pytest.fixture(scope="session")
def py7zr():
    return pytest.importorskip("py7zr")


def sample(name: str) -> str:
    return os.path.join(SAMPLES, name)


@pytest.fixture(scope="session")
def hello() -> str:
    return sample("hello.7z")


@pytest.fixture
def make(tmp_path):
    """make(items, name="t.7z") writes a stored archive with sevenz and returns its path."""
    import sevenz

    def write(items, name="t.7z"):
        path = str(tmp_path / name)
        sevenz.write(path, items)
        return path
    return write


@pytest.fixture(scope="session")
def tree(tmp_path_factory) -> str:
    """A directory of files to archive: text, incompressible bytes, an empty file, a subdirectory."""
    root = tmp_path_factory.mktemp("tree")
    (root / "sub").mkdir()
    (root / "text.txt").write_bytes(b"".join(b"line %d of some text\n" % i for i in range(20000)))
    (root / "random.bin").write_bytes(os.urandom(300_000))
    (root / "empty").write_bytes(b"")
    (root / "sub" / "small.txt").write_bytes(b"small\n")
    return str(root)


def py7zr_archive(py7zr, tree: str, path: str, filters=None, password=None, encrypt_header=False) -> str:
    with py7zr.SevenZipFile(path, "w", filters=filters, password=password) as archive:
        if encrypt_header:
            archive.set_encrypted_header(True)
        for name in sorted(os.listdir(tree)):
            archive.writeall(os.path.join(tree, name), name)
    return path


def which(program: str):
    return shutil.which(program)
