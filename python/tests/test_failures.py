"""Passwords, errors, progress and cancel, and finding the library."""

from __future__ import annotations

import io
import os
import subprocess
import sys

import pytest

import sevenz
import veskrd
from conftest import HERE, py7zr_archive, sample


SECRET = sample("secret.7z")  # its list of entries is encrypted; password 12345678


@pytest.mark.parametrize("password", ["12345678", b"12345678", ["nope", "12345678"], ("12345678",)])
def test_given_passwords_open_the_list(password):
    with veskrd.open(SECRET, password=password) as archive:
        assert archive.namelist() == ["secret.txt"]
        assert archive.info.header_encrypted
        assert len(archive.read("secret.txt")) == 4


def test_password_callback_is_asked_until_it_answers():
    asked = []

    def ask(name, attempt):
        asked.append((os.path.basename(name), attempt))
        return "12345678" if attempt == 3 else "wrong"
    with veskrd.open(SECRET, password=ask) as archive:
        assert archive.namelist() == ["secret.txt"]
    assert asked == [("secret.7z", 1), ("secret.7z", 2), ("secret.7z", 3)]


@pytest.mark.parametrize("password", [None, "wrong", ["a", "b"], lambda name, attempt: None])
def test_wrong_or_missing_password(password):
    with pytest.raises(veskrd.PasswordError):
        veskrd.open(SECRET, password=password)


def test_password_callback_exception_comes_through():
    class Stop(Exception):
        pass

    def ask(name, attempt):
        raise Stop()
    with pytest.raises(Stop):
        veskrd.open(SECRET, password=ask)


def test_encrypted_data(py7zr, tree, tmp_path):
    path = py7zr_archive(py7zr, tree, str(tmp_path / "aes.7z"), password="pw")
    expected = open(os.path.join(tree, "text.txt"), "rb").read()
    with veskrd.open(path) as archive:  # the list is plain: listing needs no password
        entry = archive.getinfo("text.txt")
        assert entry.encrypted and "7zAES" in entry.method
        with pytest.raises(veskrd.PasswordError):
            archive.read(entry)
    with veskrd.open(path, password="nope") as archive:
        with pytest.raises(veskrd.PasswordError):
            archive.read("text.txt")
        assert archive.testzip() is not None
    with veskrd.open(path, password=lambda name, attempt: "pw") as archive:
        assert archive.read("text.txt") == expected
        with archive.open("text.txt") as stream:
            assert stream.read() == expected


def test_encrypted_list_written_by_py7zr(py7zr, tree, tmp_path):
    path = py7zr_archive(py7zr, tree, str(tmp_path / "aes.7z"), password="pw", encrypt_header=True)
    with pytest.raises(veskrd.PasswordError):
        veskrd.open(path)
    with veskrd.open(path, password=["x", "pw"]) as archive:
        assert archive.info.header_encrypted and "sub/small.txt" in archive
        assert archive.read("sub/small.txt") == b"small\n"


def test_unsupported_method():
    with veskrd.open(sample("unsupported.7z")) as archive:
        assert archive.read("readme.txt")
        with pytest.raises(veskrd.UnsupportedMethodError) as caught:
            archive.read("hello.txt")
        assert isinstance(caught.value, veskrd.Error) and caught.value.code == 9
        failures = archive.test()
        assert [(e.name, type(x)) for e, x in failures] == [("hello.txt", veskrd.UnsupportedMethodError)]


@pytest.mark.parametrize("damage, error", [
    (lambda data: b"not an archive at all" * 4, veskrd.FormatError),
    (lambda data: data[:40], veskrd.CorruptArchiveError),
    (lambda data: data[:-3], veskrd.CorruptArchiveError),
    (lambda data: data[:12] + bytes([data[12] ^ 1]) + data[13:], veskrd.CorruptArchiveError),
    (lambda data: b"", veskrd.CorruptArchiveError),
])
def test_damaged_archives(hello, tmp_path, damage, error):
    path = tmp_path / "bad.7z"
    path.write_bytes(damage(open(hello, "rb").read()))
    with pytest.raises(error):
        veskrd.open(str(path))


def test_standard_exceptions(tmp_path, hello):
    with pytest.raises(FileNotFoundError) as caught:
        veskrd.open(str(tmp_path / "missing.7z"))
    assert isinstance(caught.value, veskrd.OpenError) and caught.value.filename.endswith("missing.7z")
    with pytest.raises(OSError):
        veskrd.open(str(tmp_path))  # a directory
    with veskrd.open(hello) as archive:
        with pytest.raises(IndexError):
            archive.read(99)
        with pytest.raises(KeyError):
            archive.read("missing")
        with pytest.raises(TypeError):
            archive.read(1.5)


def test_a_failing_file_object_raises_its_own_error(hello):
    class Failing(io.BytesIO):
        def readinto(self, buffer):
            if self.tell() > 1000:
                raise OSError("the disk went away")
            return super().readinto(buffer)
    with pytest.raises(OSError, match="the disk went away"):
        with veskrd.open(Failing(open(hello, "rb").read())) as archive:
            archive.read("data/random.bin")


def test_memory_limit_is_kept(py7zr, tmp_path, tree):
    from py7zr import FILTER_LZMA2
    path = py7zr_archive(py7zr, tree, str(tmp_path / "t.7z"), [{"id": FILTER_LZMA2, "preset": 9}])
    with pytest.raises(veskrd.OutOfMemoryError) as caught:
        veskrd.open(path, memory_limit=1 << 20, sequential=False).read("text.txt")
    assert isinstance(caught.value, MemoryError)


def progress_archive(make):
    return make([sevenz.Item(name, os.urandom(size << 20)) for name, size in (("a", 1), ("big", 5), ("big2", 5))])


def test_progress_reports_and_cancels(make):
    path = progress_archive(make)
    calls = []
    with veskrd.open(path, progress=lambda done, total: calls.append((done, total)), threads=1) as archive:
        archive.read("big")
        assert calls and calls[-1][0] == calls[-1][1] >= 5 << 20
        assert all(a[0] <= b[0] for a, b in zip(calls, calls[1:]))
        # big is kept unpacked now and gets no call; big2 is decoded
        archive.progress = lambda done, total: done >= 1 << 20
        with pytest.raises(veskrd.CancelledError):
            archive.read("big2")
        with pytest.raises(veskrd.CancelledError):
            archive.extractall(str(os.path.dirname(path) + "/out"))
        archive.progress = None
        assert len(archive.read("big2")) == 5 << 20  # still usable after a cancel
    with veskrd.open(path) as archive, pytest.raises(ValueError):
        archive.progress = lambda done, total: None  # opened without one: the library reports nothing


def test_progress_cancels_extractall_on_several_threads(make, tmp_path):
    path = progress_archive(make)
    calls = []

    def stop(done, total):
        calls.append(done)
        return done >= 1 << 20
    with veskrd.open(path, progress=stop, threads=4) as archive:
        with pytest.raises(veskrd.CancelledError):
            archive.extractall(tmp_path / "out")
    assert calls[0] < 11 << 20


def test_exception_in_progress_stops_and_comes_through(make):
    path = progress_archive(make)

    def stop(done, total):
        raise KeyboardInterrupt
    with veskrd.open(path, progress=stop) as archive:
        with pytest.raises(KeyboardInterrupt):
            archive.read("big")
        with pytest.raises(KeyboardInterrupt):
            archive.test()


def test_ctrl_c_during_a_call_stops_it(make, monkeypatch):
    import signal
    import threading

    import veskrd.archive
    # A signal's KeyboardInterrupt can arrive as a callback starts, before any try in it:
    # ctypes then hands it to sys.unraisablehook, which the package chains. pytest puts
    # its own hook in place for each test; put the package's back, as a program has it.
    monkeypatch.setattr(sys, "unraisablehook", veskrd.archive._keep_unraisable)
    path = make([sevenz.Item("big", bytes(32 << 20))])
    first, calls = threading.Event(), []

    def interrupt():  # while the main thread decodes, between two reports
        first.wait()
        os.kill(os.getpid(), signal.SIGINT)
    helper = threading.Thread(target=interrupt)
    helper.start()

    def report(done, total):
        calls.append(done)
        first.set()
    try:
        with veskrd.open(path, progress=report, sequential=0) as archive:
            with pytest.raises(KeyboardInterrupt):
                archive.read("big")
                time_for_the_signal = 0
                while time_for_the_signal < 10**7:  # a read that ended first still meets it here
                    time_for_the_signal += 1
            assert archive.read("big") == bytes(32 << 20)  # usable afterwards
    finally:
        first.set()
        helper.join()


def run_python(code, **environment):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE), **environment)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


def test_missing_library_fails_on_first_use_with_a_fix():
    result = run_python("import veskrd\n"
                        "try:\n    veskrd.open('x.7z')\n"
                        "except veskrd.LibraryNotFoundError as e:\n    print('LNF', e)\n",
                        VESKRD_READER_LIBRARY="/nonexistent/libveskrd-reader.so")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("LNF") and "VESKRD_READER_LIBRARY" in result.stdout
