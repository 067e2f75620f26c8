"""Archive, its entries and the streaming entry reader.

An :class:`Archive` holds one archive handle of libveskrd-reader.  Every call
into the library takes the archive's lock, so one archive may be shared by
several Python threads (their calls run one after the other; the library
itself releases the GIL while it decodes, so other Python threads go on).
Callbacks (password, progress) run inside those calls: they must not call
methods of the same archive.

Exceptions raised inside a callback stop the operation and are raised again
by the call that ran it, so with a progress callback a ``KeyboardInterrupt``
during a long extraction arrives at the next report (at least every MiB)
and stops it (without one, when the call returns).  One
that arrives as a callback starts, before its ``try``, is handed by ctypes
to ``sys.unraisablehook``: the package chains a hook that keeps it for the
call too (in a program that replaces the hook afterwards, its hook gets
such an interruption, and the call may end in :class:`CancelledError`).
"""

from __future__ import annotations

import ctypes
import io
import os
import sys
import _thread  # the C lock types; threading costs milliseconds at import
import weakref
from ctypes import byref, c_char, c_char_p, c_size_t, c_void_p
from datetime import datetime, timedelta, timezone

TYPE_CHECKING = False
if TYPE_CHECKING:  # typing costs milliseconds at import; annotations are strings here
    from typing import (Any, BinaryIO, Callable, Iterable, Iterator, List, Optional, Sequence,
                        Tuple, Union)

from . import _native
from .errors import (ArchiveNotFoundError, ArgumentError, CancelledError, Error,
                     EntryIndexError, EntryNotFoundError, OpenError, OutOfMemoryError, make_error)

if TYPE_CHECKING:
    #: ``callback(archive_name, attempt) -> password or None``: asked when the
    #: given passwords are used up; ``attempt`` counts from 1; None gives up.
    PasswordCallback = Callable[[str, int], Optional[Union[str, bytes]]]
    Password = Union[None, str, bytes, Sequence[Union[str, bytes]], PasswordCallback]
    #: ``callback(done, total)``: bytes decoded so far and in all for the
    #: current call; a true return value (or an exception) cancels it.
    ProgressCallback = Callable[[int, int], Any]
    Member = Union[str, int, "EntryInfo"]
    PathLike = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
_EXISTING = {"error": _native.EXISTING_FAIL, "skip": _native.EXISTING_SKIP,
             "replace": _native.EXISTING_REPLACE}


def _datetime(seconds: int, nanoseconds: int) -> Optional[datetime]:
    try:
        return _EPOCH + timedelta(seconds=seconds, microseconds=nanoseconds // 1000)
    except OverflowError:
        return None


def _text(value: Optional[bytes]) -> str:
    return value.decode("utf-8", "replace") if value else ""


class EntryInfo:
    """One entry of an archive: a file, directory, symbolic link, deletion
    marker or special file.

    Sizes are full 64-bit sizes.  Optional facts the archive does not store
    are None: ``mode`` (the Unix st_mode), ``attributes``, ``crc``, the
    times.  ``packed_size`` is the entry's packed size where it is known,
    i.e. where its folder holds only this entry; ``folder_packed_size`` is
    the packed size of its folder, which entries of one solid folder share.
    """

    __slots__ = ("index", "name", "has_name", "kind", "size", "folder_packed_size", "folder",
                 "attributes", "mode", "crc", "method", "encrypted", "solid", "_mtime", "_ctime",
                 "_atime", "_archive", "_link_target")

    def __init__(self, record: _native.EntryRecord, archive: "Archive") -> None:
        self.index: int = record.index
        self.name: str = _text(record.name)
        self.has_name: bool = bool(record.has_name)
        self.kind: int = record.kind
        self.size: int = record.size
        self.folder: Optional[int] = record.folder if record.folder >= 0 else None
        self.folder_packed_size: Optional[int] = record.packed_size if self.folder is not None else None
        self.attributes: Optional[int] = record.attributes if record.has_attributes else None
        self.mode: Optional[int] = record.mode or None
        self.crc: Optional[int] = record.crc if record.has_crc else None
        self.method: str = _text(record.method)
        self.encrypted: bool = bool(record.encrypted)
        self.solid: bool = bool(record.solid)
        self._mtime = (record.mtime, record.mtime_nsec) if record.has_mtime else None
        self._ctime = (record.ctime, record.ctime_nsec) if record.has_ctime else None
        self._atime = (record.atime, record.atime_nsec) if record.has_atime else None
        self._archive = weakref.ref(archive)
        self._link_target: Optional[str] = None

    # kinds
    @property
    def is_file(self) -> bool:
        """A regular file (not a link, directory, deletion marker or special file)."""
        return self.kind == _native.KIND_FILE

    @property
    def is_dir(self) -> bool:
        return self.kind == _native.KIND_DIR

    @property
    def is_symlink(self) -> bool:
        return self.kind == _native.KIND_LINK

    @property
    def is_anti(self) -> bool:
        """A deletion marker of an update archive (no data)."""
        return self.kind == _native.KIND_ANTI

    @property
    def is_special(self) -> bool:
        """A FIFO, device or socket (never made by extraction)."""
        return self.kind == _native.KIND_SPECIAL

    def isfile(self) -> bool:
        """tarfile's spelling of :attr:`is_file`."""
        return self.is_file

    def isdir(self) -> bool:
        """tarfile's spelling of :attr:`is_dir`."""
        return self.is_dir

    def issym(self) -> bool:
        """tarfile's spelling of :attr:`is_symlink`."""
        return self.is_symlink

    @property
    def packed_size(self) -> Optional[int]:
        """The entry's packed size where it is known (its folder holds it alone), else None."""
        return None if self.solid else self.folder_packed_size

    @property
    def link_target(self) -> Optional[str]:
        """The target of a symbolic link (read from the archive on first use), None for other kinds."""
        if not self.is_symlink:
            return None
        if self._link_target is None:
            archive = self._archive()
            if archive is None:
                raise ValueError("the archive of this entry is closed")
            self._link_target = archive.link_target(self)
        return self._link_target

    # times: datetimes in UTC, and integer nanoseconds since 1970 for exact work
    @property
    def mtime(self) -> Optional[datetime]:
        """The modification time (UTC, aware), or None when none is stored."""
        return _datetime(*self._mtime) if self._mtime else None

    @property
    def mtime_ns(self) -> Optional[int]:
        """The modification time in nanoseconds since 1970-01-01 UTC, or None."""
        return self._mtime[0] * 1_000_000_000 + self._mtime[1] if self._mtime else None

    @property
    def ctime(self) -> Optional[datetime]:
        return _datetime(*self._ctime) if self._ctime else None

    @property
    def atime(self) -> Optional[datetime]:
        return _datetime(*self._atime) if self._atime else None

    # zipfile's names
    @property
    def filename(self) -> str:
        return self.name

    @property
    def file_size(self) -> int:
        return self.size

    @property
    def compress_size(self) -> Optional[int]:
        return self.packed_size

    @property
    def CRC(self) -> Optional[int]:  # noqa: N802 (zipfile's name)
        return self.crc

    def __repr__(self) -> str:
        kind = ("file", "dir", "symlink", "anti", "special")[self.kind] if 0 <= self.kind < 5 else self.kind
        return f"<veskrd.EntryInfo {self.name!r} {kind} size={self.size}>"


class _Record:
    """A small read-only record: fields by name, equality, repr and tuple()."""
    __slots__: Tuple[str, ...] = ()

    def __init__(self, *values: Any, **named: Any) -> None:
        defaults = getattr(self, "_defaults", {})
        for field, value in zip(self.__slots__, values):
            object.__setattr__(self, field, value)
        for field in self.__slots__[len(values):]:
            object.__setattr__(self, field, named.pop(field, defaults.get(field)))
        if named:
            raise TypeError(f"unknown fields {', '.join(named)}")

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"{type(self).__name__} is read-only")

    def __iter__(self) -> Iterator[Any]:
        return (getattr(self, field) for field in self.__slots__)

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and tuple(self) == tuple(other)  # type: ignore[arg-type]

    def __hash__(self) -> int:
        return hash(tuple(self))

    def __repr__(self) -> str:
        return f"{type(self).__name__}(" + ", ".join(f"{f}={getattr(self, f)!r}" for f in self.__slots__) + ")"


class ArchiveInfo(_Record):
    """Facts about the archive as a whole: ``entry_count``; ``physical_size``
    (bytes of the input, all volumes); ``volumes``; ``self_extractor`` and
    ``sfx_offset`` (where the archive starts behind an executable, else
    None); ``header_encoded``, ``header_encrypted``, ``header_offset`` (from
    the signature), ``header_size``; ``folders`` (units of solid
    compression), ``solid_folders`` (of those, holding several files) and
    ``packed_size`` (packed bytes of all folders)."""
    __slots__ = ("entry_count", "physical_size", "volumes", "self_extractor", "sfx_offset",
                 "header_encoded", "header_encrypted", "header_offset", "header_size", "folders",
                 "solid_folders", "packed_size")
    entry_count: int
    physical_size: int
    volumes: int
    self_extractor: bool
    sfx_offset: Optional[int]
    header_encoded: bool
    header_encrypted: bool
    header_offset: int
    header_size: int
    folders: int
    solid_folders: int
    packed_size: int


class ExtractResult(_Record):
    """What :meth:`Archive.extractall` did: ``files`` written (links
    included), ``links``, ``directories``, ``skipped`` (deletion markers,
    files kept under existing="skip"), ``failed``."""
    __slots__ = ("files", "links", "directories", "skipped", "failed")
    _defaults = {"files": 0, "links": 0, "directories": 0, "skipped": 0, "failed": 0}
    files: int
    links: int
    directories: int
    skipped: int
    failed: int


def _new_bytes_into() -> Optional[Callable[[int], Tuple[bytes, int]]]:
    """A maker of an uninitialised bytes object and its data address (CPython), or None.

    The C API lets the maker of a new bytes object fill it before anyone else
    sees it; read() and readall() have the library decode straight into one,
    so an entry costs its size once, not twice."""
    try:
        api = ctypes.pythonapi
        from_size = api.PyBytes_FromStringAndSize
        from_size.restype = ctypes.py_object
        from_size.argtypes = [c_void_p, ctypes.c_ssize_t]
        as_string = api.PyBytes_AsString
        as_string.restype = c_void_p
        as_string.argtypes = [ctypes.py_object]
    except (AttributeError, ValueError):
        return None

    def make(size: int) -> Tuple[bytes, int]:
        data = from_size(None, size)
        return data, as_string(data)
    return make


_make_bytes = _new_bytes_into()


class Archive:
    """A 7z archive opened for reading.

    ``file`` is a path (str, bytes or path-like; ``"-"`` is standard input;
    the first volume ``name.7z.001`` opens a split archive; a
    self-extracting executable opens as the archive it carries), a file
    descriptor (int), or a binary file object (read through its
    ``readinto``/``read`` and ``seek``; one that cannot seek is copied to a
    temporary file first).

    ``password``: None, a password (str, or UTF-8 bytes), a list of
    candidates tried in order, or a callable ``callback(archive_name,
    attempt)`` returning a password or None, asked when the list of entries
    or an entry's data need one (up to 16 times per call).

    ``progress``: ``callback(done, total)``, called at least every MiB
    decoded (also while the data in front of an entry are decoded); a true
    return value cancels the call with :class:`CancelledError`, and an
    exception it raises cancels the call and is raised from it.  It can be
    replaced later through :attr:`progress` (an archive opened without one
    reports nothing).

    ``threads``: threads extraction may use (0: as many as the process may
    use; 1: only the calling thread).  ``memory_limit``: the most bytes the
    archive may use (default: a quarter of the physical memory).
    ``sequential``: folders up to this many bytes are unpacked whole; larger
    ones are decoded as their entries are read (bounded memory, no
    temporary file); None or True keeps the default (16 MiB, as vesk7z);
    False unpacks every folder whole.  ``plugin``: the path
    of libveskrd.so to use instead of searching for it.

    Raises :class:`ArchiveNotFoundError` (a FileNotFoundError),
    :class:`PasswordError`, :class:`FormatError`, :class:`DataError`,
    :class:`UnsupportedMethodError`, :class:`OutOfMemoryError`, ... (every
    one an :class:`Error`).
    """

    def __init__(self, file: Union[PathLike, int, BinaryIO], password: Password = None, *,
                 progress: Optional[ProgressCallback] = None, threads: Optional[int] = None,
                 memory_limit: Optional[int] = None, sequential: Union[None, bool, int] = None,
                 plugin: Optional[PathLike] = None) -> None:
        self._lib = _native.load()
        self._handle: Optional[int] = None
        self._lock = _thread.RLock()  # type: ignore[attr-defined]
        self._pending: Optional[BaseException] = None
        self._readers: "weakref.WeakSet[EntryStream]" = weakref.WeakSet()
        self._entries: Optional[List[EntryInfo]] = None
        self._info: Optional[ArchiveInfo] = None
        self._progress: Optional[ProgressCallback] = progress
        self._progress_asked = progress is not None
        self.filename: Optional[str] = None

        passwords, self._password_callback = _split_password(password)
        lib = self._lib
        options = lib.vskr_options_new()
        if not options:
            raise OutOfMemoryError("cannot allocate the options", 2)
        try:
            for candidate in passwords:
                self._check_option(lib.vskr_options_add_password(options, candidate))
            # The callbacks are kept on the archive: the library calls them until it is
            # closed. They reach the archive through weak references, so that an archive
            # dropped without close() is freed (and closed) at once, not by the cycle collector.
            self._password_fn = _native.PASSWORD_FN(_weakly(self, Archive._on_password, 0))
            if self._password_callback is not None:
                self._check_option(lib.vskr_options_set_password_callback(options, self._password_fn, None))
            # Only when one is given: an archive without one pays for no reports.
            self._progress_fn = _native.PROGRESS_FN(_weakly(self, Archive._on_progress, 1))
            if progress is not None:
                self._check_option(lib.vskr_options_set_progress(options, self._progress_fn, None))
            if memory_limit is not None:
                self._check_option(lib.vskr_options_set_memory_limit(options, _non_negative(memory_limit, "memory_limit")))
            if threads is not None:
                self._check_option(lib.vskr_options_set_threads(options, _non_negative(threads, "threads")))
            if sequential is False:
                self._check_option(lib.vskr_options_set_sequential(options, _native.SEQUENTIAL_OFF))
            elif sequential is not None and sequential is not True:
                self._check_option(lib.vskr_options_set_sequential(options, _non_negative(sequential, "sequential")))
            if plugin is not None:
                self._check_option(lib.vskr_options_set_plugin(options, os.fsencode(plugin)))
            self._open(file, options)
        finally:
            lib.vskr_options_free(options)

    # ---- opening and closing

    def _open(self, file: Union[PathLike, int, BinaryIO], options: int) -> None:
        lib = self._lib
        handle = c_void_p()
        path: Optional[bytes] = None
        if isinstance(file, (str, bytes, os.PathLike)):
            path = os.fsencode(file)
            self.filename = os.fsdecode(path)
            code = lib.vskr_open_path(byref(handle), path, options)
        elif isinstance(file, int):
            code = lib.vskr_open_fd(byref(handle), file, options)
        else:
            if isinstance(file, io.TextIOBase):
                raise TypeError("an archive is read from a binary file object (open it with 'rb')")
            fd = _plain_file_descriptor(file)
            self.filename = _name_of(file)
            if fd is not None:
                code = lib.vskr_open_fd(byref(handle), fd, options)
            else:
                code = lib.vskr_open_stream(byref(handle), byref(self._make_stream(file)), options)
        if code:
            message = _text(lib.vskr_last_message(None)) or _text(lib.vskr_strerror(code))
            pending, self._pending = self._pending, None
            if pending is not None:
                raise pending
            if path is not None and code == OpenError.code and path != b"-" and not os.path.lexists(path):
                error = ArchiveNotFoundError(message, code)
                error.errno, error.filename = 2, self.filename
                raise error
            raise make_error(code, message)
        self._handle = handle.value

    def _make_stream(self, file: BinaryIO) -> _native.Stream:
        readinto = getattr(file, "readinto", None)
        archive = weakref.ref(self)

        def keep(error: BaseException) -> None:
            owner = archive()
            if owner is not None:
                owner._pending = error

        def read(_user: Any, buffer: int, size: int) -> int:
            try:
                if readinto is not None:
                    got = readinto(memoryview((c_char * size).from_address(buffer)).cast("B"))
                    return -1 if got is None else int(got)
                data = file.read(size)
                ctypes.memmove(buffer, data, len(data))
                return len(data)
            except BaseException as error:  # raised again by the call that read
                keep(error)
                return -1

        def seek(_user: Any, offset: int, whence: int) -> int:
            try:
                return int(file.seek(offset, whence))
            except BaseException as error:
                keep(error)
                return -1

        read._veskrd_archive = seek._veskrd_archive = archive  # type: ignore[attr-defined]
        seekable = getattr(file, "seekable", None)
        can_seek = bool(seekable()) if seekable is not None else hasattr(file, "seek")
        self._stream_callbacks = (_native.STREAM_READ_FN(read),
                                  _native.STREAM_SEEK_FN(seek) if can_seek else _native.STREAM_SEEK_FN())  # type: ignore[call-overload]
        self._stream_record = _native.Stream(ctypes.sizeof(_native.Stream), None, *self._stream_callbacks)
        return self._stream_record

    def close(self) -> None:
        """Closes the open entry streams and the archive (again: nothing)."""
        with self._lock:
            for reader in list(self._readers):
                reader.close()
            if self._handle is not None:
                self._lib.vskr_close(self._handle)
                self._handle = None

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<veskrd.Archive {self.filename!r} {state}>"

    # ---- callbacks and errors

    # Both run through _weakly, which keeps any exception for the call to raise.
    def _on_password(self, _user: Any, name: Optional[bytes], attempt: int, buffer: int, size: int) -> int:
        assert self._password_callback is not None
        answer = self._password_callback(_text(name), attempt)
        if answer is None:
            return 0
        data = answer.encode("utf-8") if isinstance(answer, str) else bytes(answer)
        if b"\0" in data or len(data) >= size:
            raise ArgumentError(f"a password must hold no NUL and fewer than {size} bytes")
        ctypes.memmove(buffer, data, len(data))
        ctypes.memset(buffer + len(data), 0, 1)
        return 1

    @property
    def progress(self) -> Optional[ProgressCallback]:
        """The progress callback: it may be replaced, or set to None to ignore the
        reports, on an archive opened with one (ValueError otherwise)."""
        return self._progress

    @progress.setter
    def progress(self, callback: Optional[ProgressCallback]) -> None:
        if callback is not None and not self._progress_asked:
            raise ValueError("this archive was opened without a progress callback; pass progress= to open")
        self._progress = callback

    def _on_progress(self, _user: Any, done: int, total: int) -> int:
        callback = self._progress
        return 1 if callback is not None and callback(done, total) else 0

    def _check_option(self, code: int) -> None:
        if code:
            raise make_error(code, _text(self._lib.vskr_strerror(code)))

    def _raise_pending(self) -> None:
        pending, self._pending = self._pending, None
        if pending is not None:
            raise pending

    def _error(self, code: int, entry: Optional[EntryInfo] = None) -> Error:
        message = _text(self._lib.vskr_last_message(self._handle)) or _text(self._lib.vskr_strerror(code))
        return make_error(code, message, entry=entry)

    def _check(self, code: int, entry: Optional[EntryInfo] = None) -> None:
        self._raise_pending()
        if code:
            raise self._error(code, entry)

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("the archive is closed")
        return self._handle

    # ---- the archive and its entries

    @property
    def info(self) -> ArchiveInfo:
        """Facts about the archive as a whole (:class:`ArchiveInfo`)."""
        if self._info is None:
            with self._lock:
                record = _native.ArchiveInfoRecord(struct_size=ctypes.sizeof(_native.ArchiveInfoRecord))
                self._check(self._lib.vskr_archive_get_info(self._live(), byref(record)))
                self._info = ArchiveInfo(
                    record.entry_count, record.physical_size, record.volumes,
                    bool(record.self_extractor), record.sfx_offset if record.self_extractor else None,
                    bool(record.header_encoded), bool(record.header_encrypted), record.header_offset,
                    record.header_size, record.folders, record.solid_folders, record.packed_size)
        return self._info

    def infolist(self) -> List[EntryInfo]:
        """Every entry, in archive order."""
        if self._entries is None:
            with self._lock:
                handle = self._live()
                record = _native.EntryRecord(struct_size=ctypes.sizeof(_native.EntryRecord))
                get = self._lib.vskr_get_entry
                entries = []
                for index in range(self._lib.vskr_entry_count(handle)):
                    self._check(get(handle, index, byref(record)))
                    entries.append(EntryInfo(record, self))
                self._entries = entries
        return list(self._entries)

    def namelist(self) -> List[str]:
        """The names of every entry, in archive order."""
        return [entry.name for entry in self.infolist()]

    def __iter__(self) -> Iterator[EntryInfo]:
        return iter(self.infolist())

    def __len__(self) -> int:
        with self._lock:
            return int(self._lib.vskr_entry_count(self._live()))

    def __contains__(self, name: object) -> bool:
        if not isinstance(name, str):
            return False
        try:
            self.getinfo(name)
        except KeyError:
            return False
        return True

    def getinfo(self, name: str) -> EntryInfo:
        """The first entry named name (a leading ``./`` and a trailing ``/`` do not count).

        Raises :class:`EntryNotFoundError`, a KeyError."""
        return self._entry(self._find(name))

    def _find(self, name: str) -> int:
        index = c_size_t()
        with self._lock:
            code = self._lib.vskr_find(self._live(), name.encode("utf-8", "surrogateescape"), byref(index))
        if code == EntryNotFoundError.code:
            raise EntryNotFoundError(f"there is no entry named {name!r} in the archive", code)
        self._check(code)
        return index.value

    def _entry(self, index: int) -> EntryInfo:
        return self._entries[index] if self._entries is not None else self._fetch(index)

    def _fetch(self, index: int) -> EntryInfo:
        with self._lock:
            record = _native.EntryRecord(struct_size=ctypes.sizeof(_native.EntryRecord))
            self._check(self._lib.vskr_get_entry(self._live(), index, byref(record)))
            return EntryInfo(record, self)

    def _resolve(self, member: Member) -> EntryInfo:
        if isinstance(member, EntryInfo):
            if member._archive() is not self:
                raise ValueError(f"{member!r} belongs to another archive")
            return member
        if isinstance(member, str):
            return self.getinfo(member)
        if isinstance(member, int) and not isinstance(member, bool):
            if not 0 <= member < len(self):
                raise EntryIndexError(f"entry index {member} out of range", EntryIndexError.code)
            return self._entry(member)
        raise TypeError(f"a member is a name, an index or an EntryInfo, not {type(member).__name__}")

    def link_target(self, member: Member) -> str:
        """The target of symbolic link member (ValueError for other kinds)."""
        entry = self._resolve(member)
        if not entry.is_symlink:
            raise ValueError(f"{entry.name!r} is not a symbolic link")
        target = c_char_p()
        with self._lock:
            self._check(self._lib.vskr_link_target(self._live(), entry.index, byref(target)), entry)
        return _text(target.value)

    # ---- reading entries

    def read(self, member: Member) -> bytes:
        """The bytes of member (a name, index or EntryInfo), checked against the stored CRC.

        A directory gives b"", a symbolic link its target."""
        entry = self._resolve(member)
        size = entry.size
        written = c_size_t()
        spare: Optional[bytearray] = None
        if _make_bytes is not None:
            data, address = _make_bytes(size)
        else:  # not CPython: fill a bytearray and copy it once
            spare = bytearray(size)
            data, address = b"", ctypes.addressof((c_char * size).from_buffer(spare)) if size else 0
        with self._lock:
            code = self._lib.vskr_extract_to_buffer(self._live(), entry.index, address or None, size,
                                                    byref(written))
            self._check(code, entry)
        if spare is not None:
            return bytes(spare[:written.value])
        return data if written.value == size else data[:written.value]

    def open(self, member: Member, mode: str = "r", *, buffer_size: int = io.DEFAULT_BUFFER_SIZE
             ) -> io.BufferedReader:
        """A binary file object reading member's bytes as they are decoded.

        Memory stays bounded whatever the entry's size.  The stored CRC is
        checked when the end is read: a mismatch raises :class:`DataError`
        from that read, and bytes read before it must not be used.  Close
        it (or use ``with``) before closing the archive; closing the archive
        closes it."""
        if mode not in ("r", "rb"):
            raise ValueError(f"entries open for reading only (mode 'r'), not {mode!r}")
        entry = self._resolve(member)
        return io.BufferedReader(EntryStream(self, entry), buffer_size=buffer_size)

    # ---- extracting and testing

    def extract(self, member: Member, path: Optional[PathLike] = None, *, existing: str = "error",
                flat: bool = False) -> str:
        """Extracts one member below directory path (default: the current
        directory) by the rules of :meth:`extractall`, and returns the path
        written.  Raises the entry's error (:class:`UnsafePathError` for a
        name leading outside path, :class:`ExistsError` for a file that
        exists, ...)."""
        entry = self._resolve(member)
        directory = os.fsdecode(path) if path is not None else os.getcwd()
        self.extractall(directory, [entry], existing=existing, flat=flat)
        name = entry.name.replace("\\", "/") if entry.attributes is not None and not entry.attributes & 0x8000 else entry.name
        name = name.lstrip("/")
        return os.path.join(directory, os.path.basename(name) if flat else name)

    def extractall(self, path: Optional[PathLike] = None, members: Optional[Iterable[Member]] = None,
                   *, existing: str = "error", flat: bool = False) -> ExtractResult:
        """Extracts members (names, indexes or EntryInfos; default all)
        below directory path (default: the current directory), made with its
        parents when missing.

        Nothing is written outside path: a leading ``/``, drive letter or
        UNC prefix is removed, names with ``..`` and names passing through a
        symbolic link are refused, links are made only when their target
        stays inside path; FIFOs and devices are not made.  Each file gets
        its name only once its bytes are complete and checked.  ``existing``
        says what happens to an output file that exists: "error" (keep it;
        the entry fails), "skip" (keep it) or "replace".  ``flat`` puts every
        file straight into path, without directories.

        Every member is tried; when some fail, the first failure's exception
        is raised (a :class:`PasswordError`, :class:`UnsafePathError`,
        :class:`DataError`, ...) with ``failures`` (a list of (EntryInfo,
        exception) pairs) and ``result`` set on it.  Returns an
        :class:`ExtractResult`."""
        if existing not in _EXISTING:
            raise ValueError(f"existing is one of {', '.join(_EXISTING)}, not {existing!r}")
        directory = os.fsencode(path) if path is not None else os.fsencode(os.getcwd())
        return self._run(directory, members, _EXISTING[existing], flat)

    def test(self, members: Optional[Iterable[Member]] = None) -> List[Tuple[EntryInfo, Error]]:
        """Decodes members (default all), checking every CRC, and returns
        the (EntryInfo, exception) pairs of those that failed: an empty list
        when all are good.  Raises :class:`CancelledError` when the progress
        callback stops it."""
        try:
            self._run(None, members, 0, False)
        except Error as error:
            failures = getattr(error, "failures", None)
            if failures is None:
                raise
            return list(failures)
        return []

    def testzip(self) -> Optional[str]:
        """The name of the first entry that fails to decode, or None (as zipfile's testzip)."""
        failures = self.test()
        return failures[0][0].name if failures else None

    def _run(self, directory: Optional[bytes], members: Optional[Iterable[Member]], existing: int,
             flat: bool) -> ExtractResult:
        indexes = None
        count = 0
        if members is not None:
            chosen = [self._resolve(member).index for member in members]
            count = len(chosen)
            indexes = (c_size_t * max(count, 1))(*chosen)
            if count == 0:
                return ExtractResult()
        failures: List[Tuple[int, int, str]] = []

        def on_entry(_user: Any, index: int, error: int, message: Optional[bytes], _skipped: int) -> None:
            try:
                if error:
                    failures.append((index, error, _text(message)))
            except BaseException as caught:  # raised when the call returns
                self._pending = self._pending or caught

        on_entry._veskrd_archive = weakref.ref(self)  # type: ignore[attr-defined]
        callback = _native.ON_ENTRY_FN(on_entry)
        options = _native.ExtractOptionsRecord(ctypes.sizeof(_native.ExtractOptionsRecord), existing,
                                               int(flat), callback, None)
        record = _native.ExtractResultRecord(struct_size=ctypes.sizeof(_native.ExtractResultRecord))
        with self._lock:
            handle = self._live()
            if directory is None:
                code = self._lib.vskr_test_all(handle, indexes, count, byref(options), byref(record))
            else:
                code = self._lib.vskr_extract_all(handle, directory, indexes, count, byref(options),
                                                  byref(record))
            self._raise_pending()
            result = ExtractResult(record.files, record.links, record.directories, record.skipped,
                                   record.failed)
            if code == 0:
                return result
            if code != 19 or not failures:  # VSKR_ERR_SOME_FAILED
                raise self._error(code)
            pairs = []
            for index, error, message in failures:
                entry = self._entry(index)
                pairs.append((entry, make_error(error, f"{entry.name}: {message}", entry=entry)))
        first = pairs[0][1]
        first.failures, first.result = pairs, result  # type: ignore[attr-defined]
        raise first


class EntryStream(io.RawIOBase):
    """The raw stream under :meth:`Archive.open`: an entry's bytes as they are decoded.

    ``name`` is the entry's name and ``size`` its size.  Not seekable."""

    def __init__(self, archive: Archive, entry: EntryInfo) -> None:
        super().__init__()
        self._archive = archive
        self.entry = entry
        self.name = entry.name
        self.size = entry.size
        self._reader: Optional[int] = None
        self._done = 0  # bytes handed out
        handle = c_void_p()
        with archive._lock:
            archive._check(archive._lib.vskr_entry_open(archive._live(), entry.index, byref(handle)), entry)
        self._reader = handle.value
        archive._readers.add(self)

    @property
    def mode(self) -> str:
        return "rb"

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        if not view.nbytes:
            return 0
        target = (c_char * view.nbytes).from_buffer(view)
        try:
            return self._read_at(ctypes.addressof(target), view.nbytes)
        finally:
            del target

    def _read_at(self, address: int, size: int) -> int:
        if self._reader is None:
            raise ValueError("read of a closed entry stream")
        got = c_size_t()
        archive = self._archive
        with archive._lock:
            code = archive._lib.vskr_entry_read(self._reader, address, size, byref(got))
            archive._check(code, self.entry)
        self._done += got.value
        return got.value

    def readall(self) -> bytes:
        """The rest of the entry, decoded straight into the bytes returned where it can be."""
        left = self.size - self._done
        if _make_bytes is None or left <= 0:
            return self._read_pieces(b"")
        data, address = _make_bytes(left)
        filled = 0
        while filled < left:
            got = self._read_at(address + filled, left - filled)
            if not got:
                return data[:filled]
            filled += got
        return self._read_pieces(data)  # the end, where the CRC is checked, is still to come

    def _read_pieces(self, head: bytes) -> bytes:
        """head and whatever follows it up to the end (usually nothing: head is returned as it is)."""
        piece = bytearray(1 << 16)
        got = self.readinto(piece)
        if not got:
            return head
        chunks = bytearray(head)
        while got:
            chunks += memoryview(piece)[:got]
            got = self.readinto(piece)
        return bytes(chunks)

    def close(self) -> None:
        if self._reader is not None:
            with self._archive._lock:
                self._archive._lib.vskr_entry_close(self._reader)
                self._reader = None
        super().close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


def _weakly(archive: Archive, function: Callable[..., int], failed: int) -> Callable[..., int]:
    """A callback for the library calling an Archive's method without keeping
    the archive alive.  An exception (a KeyboardInterrupt too) is kept on the
    archive for the call that ran the callback to raise, and the callback
    returns failed, also on every later call until then: an exception must
    not reach ctypes, which would print and drop it."""
    reference = weakref.ref(archive)

    def call(*arguments: Any) -> int:
        try:
            owner = reference()
            if owner is None or owner._pending is not None:
                return failed
            return function(owner, *arguments)
        except BaseException as error:
            owner = reference()
            if owner is not None:
                owner._pending = error
            return failed
    call._veskrd_archive = reference  # type: ignore[attr-defined]
    return call


def _keep_unraisable(unraisable: Any) -> None:
    """sys.unraisablehook: an exception raised as a callback of ours starts,
    before its try can catch it (a signal's KeyboardInterrupt arrives at a
    function's first instruction), is kept on its archive like any other;
    everything else goes to the hook that was there before."""
    reference = getattr(unraisable.object, "_veskrd_archive", None)
    owner = reference() if reference is not None else None
    if owner is not None and unraisable.exc_value is not None:
        if owner._pending is None:
            owner._pending = unraisable.exc_value
        return
    _previous_unraisablehook(unraisable)


_previous_unraisablehook = sys.unraisablehook
sys.unraisablehook = _keep_unraisable


def _split_password(password: Password) -> Tuple[List[bytes], Optional[PasswordCallback]]:
    if password is None:
        return [], None
    if isinstance(password, (str, bytes)):
        password = [password]
    elif callable(password):
        return [], password
    passwords = []
    for candidate in password:
        data = candidate.encode("utf-8") if isinstance(candidate, str) else bytes(candidate)
        if b"\0" in data:
            raise ValueError("a password cannot hold a NUL character")
        passwords.append(data)
    return passwords, None


def _non_negative(value: int, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"{name} must be a non-negative integer, not {value!r}")
    return value


def _plain_file_descriptor(file: Any) -> Optional[int]:
    """The descriptor of a file object that reads a file directly (FileIO, or a buffered one over it)."""
    raw = getattr(file, "raw", file)
    if isinstance(raw, io.FileIO) and not raw.closed:
        return raw.fileno()
    return None


def _name_of(file: Any) -> Optional[str]:
    name = getattr(file, "name", None)
    return os.fsdecode(name) if isinstance(name, (str, bytes)) else None
