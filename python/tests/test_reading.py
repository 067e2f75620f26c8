"""Listing and reading: entry attributes, read(), the streaming file object, inputs of every kind."""

from __future__ import annotations

import io
import os
import stat
import subprocess
import sys
import tracemalloc
import zlib
from datetime import datetime, timezone

import pytest

import sevenz
import veskrd
from conftest import py7zr_archive, vesk7z_bytes


def test_listing_of_the_sample(hello):
    with veskrd.open(hello) as archive:
        entries = {e.name.rstrip("/"): e for e in archive}
        assert len(archive) == 9 == len(archive.namelist())
        readme = entries["docs/readme.txt"]
        assert (readme.size, readme.is_file, readme.is_dir) == (2500, True, False)
        assert readme.mtime == datetime(2021, 3, 4, 5, 6, 9, 123456, tzinfo=timezone.utc)
        assert readme.mtime_ns == 1614834369_123456700  # the 100 ns units kept
        assert readme.method.startswith("LZMA")
        assert readme.folder is not None and readme.crc is not None
        assert entries["emptydir"].is_dir and entries["emptydir"].size == 0
        assert entries["docs/empty.txt"].size == 0 and entries["docs/empty.txt"].folder is None
        assert archive.getinfo("./docs/readme.txt").index == readme.index
        assert "hello.txt" in archive and "nope" not in archive
        with pytest.raises(KeyError):
            archive.getinfo("nope")
        info = archive.info
        assert info.entry_count == 9 and info.volumes == 1 and not info.self_extractor
        assert info.physical_size == os.path.getsize(hello)


def test_attributes_of_made_entries(make):
    path = make([sevenz.Item("bin", kind="dir"), sevenz.Item("bin/run", b"#!/bin/sh\n", mode=0o755),
                 sevenz.Item("bin/link", b"run", kind="link"), sevenz.Item("e", b"")])
    with veskrd.open(path) as archive:
        run, link, empty = archive.getinfo("bin/run"), archive.getinfo("bin/link"), archive.getinfo("e")
        assert stat.S_IMODE(run.mode) == 0o755 and stat.S_ISREG(run.mode)
        assert run.crc == zlib.crc32(b"#!/bin/sh\n") and run.packed_size == 10
        assert link.is_symlink and not link.is_file and link.link_target == "run"
        assert archive.read(link) == b"run"
        assert run.link_target is None
        assert empty.is_file and archive.read("e") == b""
        assert archive.getinfo("bin/").is_dir


def test_read_matches_vesk7z(hello, vesk7z):
    with veskrd.open(hello) as archive:
        for entry in archive:
            if entry.is_file:
                assert archive.read(entry) == vesk7z_bytes(vesk7z, hello, entry.name), entry.name
        assert archive.read("hello.txt") == b"Hello, world!\n"
        assert archive.read(archive.getinfo("hello.txt").index) == b"Hello, world!\n"


@pytest.mark.parametrize("method", ["lzma", "lzma2", "bzip2", "deflate", "copy", "x86+lzma2", "zstd"])
def test_py7zr_archives_match_vesk7z(py7zr, tree, tmp_path, vesk7z, method):
    from py7zr import FILTER_BZIP2, FILTER_COPY, FILTER_DEFLATE, FILTER_LZMA, FILTER_LZMA2, FILTER_X86
    if method == "zstd":
        pytest.importorskip("zstandard")  # py7zr writes ZSTD through it
    filters = {"lzma": [{"id": FILTER_LZMA}], "lzma2": [{"id": FILTER_LZMA2, "preset": 1}],
               "bzip2": [{"id": FILTER_BZIP2}], "deflate": [{"id": FILTER_DEFLATE}],
               "copy": [{"id": FILTER_COPY}], "zstd": [{"id": py7zr.FILTER_ZSTD}],
               "x86+lzma2": [{"id": FILTER_X86}, {"id": FILTER_LZMA2, "preset": 1}]}[method]
    path = py7zr_archive(py7zr, tree, str(tmp_path / f"{method}.7z"), filters)
    with veskrd.open(path) as archive:
        names = [e.name for e in archive if e.is_file]
        assert sorted(names) == ["empty", "random.bin", "sub/small.txt", "text.txt"]
        for name in names:
            data = archive.read(name)
            with open(os.path.join(tree, name), "rb") as f:
                assert data == f.read(), name
            if data:
                assert data == vesk7z_bytes(vesk7z, path, name)


def test_streaming_file_object(make):
    data = os.urandom(3 << 20) + b"last line\n"
    path = make([sevenz.Item("big", data), sevenz.Item("lines", b"one\ntwo\nthree")])
    with veskrd.open(path) as archive:
        with archive.open("big") as stream:
            assert stream.readable() and not stream.seekable()
            head = stream.read(10)
            buffer = bytearray(1 << 20)
            got = stream.readinto(buffer)
            rest = stream.read()
            assert head + buffer[:got] + rest == data
            assert stream.read() == b""
        with archive.open("lines") as stream:
            assert list(stream) == [b"one\n", b"two\n", b"three"]
        with io.TextIOWrapper(archive.open("lines"), encoding="ascii") as text:
            assert text.readline() == "one\n"


def test_streaming_keeps_python_memory_bounded(make):
    path = make([sevenz.Item("big", bytes(24 << 20))])
    with veskrd.open(path) as archive:
        tracemalloc.start()
        try:
            with archive.open("big") as stream:
                total = 0
                while True:
                    piece = stream.read(256 << 10)
                    if not piece:
                        break
                    total += len(piece)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert total == 24 << 20
        assert peak < 4 << 20
        for whole in (lambda: archive.read("big"), lambda: archive.open("big").read()):
            tracemalloc.start()
            try:
                assert len(whole()) == 24 << 20
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
            assert peak < 25 << 20  # decoded into the bytes returned, not copied there


def test_stream_reports_a_crc_mismatch_at_the_end(make, tmp_path):
    data = b"payload " * 1000
    path = make([sevenz.Item("f", data)])
    damaged = bytearray(open(path, "rb").read())
    damaged[32 + 100] ^= 0xFF  # inside the packed data
    open(path, "wb").write(bytes(damaged))
    with veskrd.open(path) as archive:
        with pytest.raises(veskrd.DataError):
            archive.read("f")
        with archive.open("f") as stream:
            with pytest.raises(veskrd.DataError):
                stream.read()
        assert archive.testzip() == "f"
        failures = archive.test()
        assert [(e.name, type(x)) for e, x in failures] == [("f", veskrd.DataError)]


def test_reads_beside_an_open_stream(hello):
    with veskrd.open(hello) as archive, archive.open("docs/readme.txt") as stream:
        head = stream.read(100)
        assert archive.read("hello.txt") == b"Hello, world!\n"  # a second handle on the file
        assert len(head + stream.read()) == 2500
    with veskrd.open(io.BytesIO(open(hello, "rb").read())) as archive:
        with archive.open("docs/readme.txt") as stream:
            stream.read(100)
            with pytest.raises(veskrd.BusyError):  # a caller's stream has one handle only
                archive.read("hello.txt")
            assert len(archive.namelist()) == 9
        assert archive.read("hello.txt") == b"Hello, world!\n"


def test_a_dropped_archive_is_freed_at_once(hello):
    import gc
    import weakref
    gc.disable()  # no help from the cycle collector
    try:
        for source in (hello, io.BytesIO(open(hello, "rb").read())):
            archive = veskrd.open(source, password="x", progress=lambda done, total: None)
            archive.read("hello.txt")
            dropped = weakref.ref(archive)
            del archive
            assert dropped() is None
    finally:
        gc.enable()


def test_closing_the_archive_closes_its_streams(hello):
    archive = veskrd.open(hello)
    stream = archive.open("docs/readme.txt")
    archive.close()
    assert stream.closed and archive.closed
    with pytest.raises(ValueError):
        archive.read("hello.txt")
    archive.close()


class Unseekable(io.RawIOBase):
    def __init__(self, data: bytes) -> None:
        self._data = io.BytesIO(data)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        return self._data.readinto(buffer)


@pytest.mark.parametrize("kind", ["path", "bytes-path", "pathlib", "file", "fd", "bytesio", "unseekable", "pipe"])
def test_every_kind_of_input(hello, kind):
    import pathlib
    data = open(hello, "rb").read()
    opened = []
    if kind == "path":
        source = hello
    elif kind == "bytes-path":
        source = os.fsencode(hello)
    elif kind == "pathlib":
        source = pathlib.Path(hello)
    elif kind == "file":
        source = open(hello, "rb")
    elif kind == "fd":
        source = os.open(hello, os.O_RDONLY)
    elif kind == "bytesio":
        source = io.BytesIO(data)
    elif kind == "unseekable":
        source = Unseekable(data)
    else:
        process = subprocess.Popen(["cat", hello], stdout=subprocess.PIPE)
        source = process.stdout
        opened.append(process)
    try:
        with veskrd.open(source) as archive:
            assert archive.read("hello.txt") == b"Hello, world!\n"
            assert len(archive.namelist()) == 9
    finally:
        if kind == "fd":
            os.close(source)
        elif hasattr(source, "close"):
            source.close()
        for process in opened:
            process.wait()


def test_standard_input_by_dash(hello):
    with open(hello, "rb") as stdin:
        result = subprocess.run([sys.executable, "-c", "import veskrd; print(veskrd.open('-').read('hello.txt'))"],
                                stdin=stdin, capture_output=True, text=True,
                                env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(__file__))))
    assert result.stdout == "b'Hello, world!\\n'\n", result.stderr


def test_split_volumes(hello, tmp_path):
    data = open(hello, "rb").read()
    third = len(data) // 3 + 1
    for i in range(3):
        (tmp_path / f"hello.7z.{i + 1:03d}").write_bytes(data[i * third:(i + 1) * third])
    with veskrd.open(str(tmp_path / "hello.7z.001")) as archive:
        assert archive.info.volumes == 3
        assert archive.read("docs/readme.txt") == veskrd.open(hello).read("docs/readme.txt")
    (tmp_path / "hello.7z.002").unlink()
    with pytest.raises(veskrd.Error):
        veskrd.open(str(tmp_path / "hello.7z.001")).read("docs/readme.txt")


def test_self_extractor(hello, tmp_path):
    path = tmp_path / "hello.exe"
    path.write_bytes(sevenz.self_extractor(open(hello, "rb").read()))
    with veskrd.open(str(path)) as archive:
        assert archive.info.self_extractor and archive.info.sfx_offset == 0x600
        assert archive.read("hello.txt") == b"Hello, world!\n"


def test_threads_sequential_and_memory_options_keep_the_bytes(py7zr, tree, tmp_path):
    from py7zr import FILTER_LZMA2
    path = py7zr_archive(py7zr, tree, str(tmp_path / "t.7z"), [{"id": FILTER_LZMA2, "preset": 1}])
    expected = veskrd.open(path).read("text.txt")
    for options in ({"threads": 1}, {"threads": 4}, {"sequential": False}, {"sequential": 0},
                    {"memory_limit": 64 << 20}):
        with veskrd.open(path, **options) as archive:
            assert archive.read("text.txt") == expected, options
    with pytest.raises(ValueError):
        veskrd.open(path, threads=-1)
    with pytest.raises(veskrd.ArgumentError):
        veskrd.open(path, threads=65)


def test_versions():
    assert veskrd.__version__ == veskrd.library_version()
    assert os.path.basename(veskrd.library_path()).startswith("libveskrd-reader.so")
