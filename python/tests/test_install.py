"""The package as pip installs it: offline, from a copy of python/, then used from elsewhere."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

from conftest import HERE, sample


def test_pip_install_offline(tmp_path, library):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.skip("no pip for this python")
    source = tmp_path / "source"  # setuptools builds in the source tree: keep it out of the checkout
    shutil.copytree(os.path.dirname(HERE), source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                                                 "__pycache__"))
    target = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-index", "--no-build-isolation",
                    "--target", str(target), str(source)], check=True, capture_output=True)
    assert (target / "veskrd" / "py.typed").exists()
    env = dict(os.environ, PYTHONPATH=str(target), VESKRD_READER_LIBRARY=library)
    result = subprocess.run([sys.executable, "-c", "import sys, veskrd; print(veskrd.__file__); "
                             "print(veskrd.open(sys.argv[1]).read('hello.txt'))", sample("hello.7z")],
                            env=env, cwd=tmp_path, capture_output=True, text=True, check=True)
    assert result.stdout.splitlines() == [str(target / "veskrd" / "__init__.py"), "b'Hello, world!\\n'"]
