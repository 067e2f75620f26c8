"""Extraction into a directory: the tree, the safety rules, existing files, the example."""

from __future__ import annotations

import os
import stat
import subprocess
import sys

import pytest

import sevenz
import veskrd
from conftest import REPOSITORY, sample


def listing(root):
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                found[relative] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                found[relative] = "dir"
            else:
                found[relative] = open(path, "rb").read()
    return found


def test_extractall_writes_the_tree(hello, tmp_path, vesk7z):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    with veskrd.open(hello) as archive:
        result = archive.extractall(ours)
    assert (result.files, result.directories, result.failed) == (6, 3, 0)
    subprocess.run([vesk7z, "x", hello, "-o", str(theirs)], check=True)
    assert listing(ours) == listing(theirs)
    assert os.stat(ours / "hello.txt").st_mtime == os.stat(theirs / "hello.txt").st_mtime


def test_extract_members_and_one_entry(hello, tmp_path):
    with veskrd.open(hello) as archive:
        archive.extractall(tmp_path / "some", members=["hello.txt", archive.getinfo("docs/readme.txt")])
        assert sorted(listing(tmp_path / "some")) == ["docs", "docs/readme.txt", "hello.txt"]
        written = archive.extract("data/one_byte.bin", tmp_path / "one")
        assert written == os.path.join(str(tmp_path / "one"), "data/one_byte.bin")
        assert os.path.getsize(written) == 1
        flat = archive.extract("docs/readme.txt", tmp_path / "flat", flat=True)
        assert flat == os.path.join(str(tmp_path / "flat"), "readme.txt") and os.path.isfile(flat)
        with pytest.raises(KeyError):
            archive.extractall(tmp_path / "x", members=["missing"])


def test_existing_files(hello, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "hello.txt").write_bytes(b"mine")
    with veskrd.open(hello) as archive:
        with pytest.raises(FileExistsError):
            archive.extract("hello.txt", out)
        assert (out / "hello.txt").read_bytes() == b"mine"
        result = archive.extractall(out, ["hello.txt"], existing="skip")
        assert result.skipped == 1 and (out / "hello.txt").read_bytes() == b"mine"
        archive.extract("hello.txt", out, existing="replace")
        assert (out / "hello.txt").read_bytes() == b"Hello, world!\n"
        with pytest.raises(ValueError):
            archive.extractall(out, existing="sometimes")


@pytest.mark.parametrize("items, refused, kept", [
    ([sevenz.Item("../evil", b"x"), sevenz.Item("ok", b"y")], "../evil", {"ok": b"y"}),
    ([sevenz.Item("a/../../evil", b"x")], "a/../../evil", {}),
    ([sevenz.Item("up", b"../outside", kind="link")], "up", {}),
    ([sevenz.Item("abs", b"/etc/passwd", kind="link")], "abs", {}),
    ([sevenz.Item("d", b".", kind="link"), sevenz.Item("d/through", b"x")], "d/through", {"d": "-> ."}),
    ([sevenz.Item("a", kind="dir"), sevenz.Item("a/deep", b"../../x", kind="link")], "a/deep", {"a": "dir"}),
])
def test_escapes_are_refused(make, tmp_path, items, refused, kept):
    path = make(items)
    out = tmp_path / "out"
    with veskrd.open(path) as archive:
        with pytest.raises(veskrd.Error) as caught:
            archive.extractall(out)
    names = [entry.name for entry, _ in caught.value.failures]
    assert refused in names
    assert all(isinstance(error, veskrd.UnsafePathError) or entry.name != refused
               for entry, error in caught.value.failures)
    assert listing(out) == kept
    assert sorted(os.listdir(tmp_path)) == ["out", "t.7z"]  # nothing beside the output directory


def test_absolute_names_land_inside(make, tmp_path):
    path = make([sevenz.Item("/top/abs.txt", b"inside")])
    with veskrd.open(path) as archive:
        archive.extractall(tmp_path / "out")
    assert listing(tmp_path / "out") == {"top": "dir", "top/abs.txt": b"inside"}


def test_a_link_in_the_output_directory_is_not_followed(make, tmp_path):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    os.symlink(elsewhere, out / "d")
    with veskrd.open(make([sevenz.Item("d/f", b"x")])) as archive:
        with pytest.raises(veskrd.UnsafePathError):
            archive.extract("d/f", out)
    assert os.listdir(elsewhere) == []


def test_modes_drop_special_bits(make, tmp_path):
    path = make([sevenz.Item("suid", b"x", mode=0o4755), sevenz.Item("plain", b"y", mode=0o640)])
    with veskrd.open(path) as archive:
        archive.extractall(tmp_path)
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(os.stat(tmp_path / "suid").st_mode) == 0o755 & ~umask
    assert stat.S_IMODE(os.stat(tmp_path / "plain").st_mode) == 0o640 & ~umask


def test_failed_entries_are_all_reported(tmp_path):
    with veskrd.open(sample("unsupported.7z")) as archive:
        with pytest.raises(veskrd.UnsupportedMethodError) as caught:
            archive.extractall(tmp_path)
    assert caught.value.result.files == 1 and caught.value.result.failed == 1
    assert [entry.name for entry, _ in caught.value.failures] == ["hello.txt"]
    assert listing(tmp_path) == {"readme.txt": open_read(sample("unsupported.7z"), "readme.txt")}


def open_read(path, name):
    with veskrd.open(path) as archive:
        return archive.read(name)


def test_the_example_runs(hello, tmp_path):
    example = os.path.join(REPOSITORY, "examples", "extract.py")
    env = dict(os.environ, PYTHONPATH=os.path.join(REPOSITORY, "python"))
    result = subprocess.run([sys.executable, example, hello, str(tmp_path / "out")], env=env,
                            capture_output=True, text=True, check=True)
    assert "hello.txt" in result.stdout and "14" in result.stdout
    assert (tmp_path / "out" / "hello.txt").read_bytes() == b"Hello, world!\n"
    with open(os.path.join(REPOSITORY, "README.md")) as readme, open(example) as program:
        assert "```python\n" + program.read() + "```" in readme.read()  # the README shows it as it is
