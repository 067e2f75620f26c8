"""veskrd: read 7z archives from Python.

A thin layer over libveskrd-reader (through ctypes), with the interface
zipfile, tarfile and py7zr users know::

    import veskrd

    with veskrd.open("backup.7z", password="secret") as archive:
        for entry in archive:
            print(entry.name, entry.size, entry.mtime)
        data = archive.read("docs/readme.txt")
        with archive.open("big.iso") as stream:      # streamed, bounded memory
            head = stream.read(2048)
        archive.extractall("out")                    # nothing lands outside out/

Errors are subclasses of :class:`veskrd.Error` (:class:`PasswordError`,
:class:`UnsupportedMethodError`, :class:`CorruptArchiveError`,
:class:`OutOfMemoryError`, :class:`CancelledError`, ...).

The library is found on first use (``VESKRD_READER_LIBRARY``, beside the
package, the repository's build tree, the system's library path); importing
never fails, and the first call raises :class:`LibraryNotFoundError` saying
how to fix it when none is found.
"""

from __future__ import annotations

import builtins
import os
from . import _native
from .archive import Archive, ArchiveInfo, EntryInfo, EntryStream, ExtractResult

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, BinaryIO, Union

    from .archive import Password, PathLike
from .errors import *  # noqa: F401,F403
from .errors import __all__ as _errors

__version__ = "0.1.0"

__all__ = ["open", "Archive", "ArchiveInfo", "EntryInfo", "EntryStream", "ExtractResult",
           "is_7z", "library_version", "library_path", "__version__", *_errors]


def open(file: Union[PathLike, int, BinaryIO], password: Password = None, **options: Any) -> Archive:  # noqa: A001
    """Opens an archive for reading: the same as :class:`Archive` (see
    there for ``password``, ``progress``, ``threads``, ``memory_limit``,
    ``sequential`` and ``plugin``). Use it as a context manager."""
    return Archive(file, password, **options)


def is_7z(file: Union[PathLike, BinaryIO]) -> bool:
    """Whether file starts with the 7z signature (a quick look, as zipfile.is_zipfile).

    Self-extracting executables and later volumes are not recognised: open them."""
    signature = b"7z\xbc\xaf\x27\x1c"
    try:
        if isinstance(file, (str, bytes, os.PathLike)):
            with builtins.open(file, "rb") as f:
                head = f.read(6)
        else:
            position = file.tell()
            head = file.read(6)
            file.seek(position)
    except OSError:
        return False
    return head == signature


def library_version() -> str:
    """The version of the libveskrd-reader in use (loading it if needed), e.g. "0.1.0"."""
    return str(_native.load().vskr_version_string().decode())


def library_path() -> str:
    """The path of the libveskrd-reader in use (loading it if needed)."""
    return _native.library_path()
