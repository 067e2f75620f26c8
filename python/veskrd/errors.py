"""The exceptions of veskrd.

Every failure the reader library reports is raised as a subclass of
:class:`Error`, picked by the library's error code.  Where Python users
expect a standard exception the class derives from that one too: a missing
archive is a :class:`FileNotFoundError`, a refused allocation a
:class:`MemoryError`, a name that is not in the archive a :class:`KeyError`,
an output file that exists a :class:`FileExistsError`, input and output
failures :class:`OSError`.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, Optional, Type

__all__ = [
    "Error", "ArgumentError", "OutOfMemoryError", "LibraryError", "LibraryNotFoundError",
    "OpenError", "ArchiveNotFoundError", "ReadError", "CorruptArchiveError", "FormatError",
    "DataError", "PasswordError", "UnsupportedMethodError", "WriteError", "TempFileError",
    "CancelledError", "BufferTooSmallError", "EntryIndexError", "EntryNotFoundError",
    "UnsafePathError", "ExistsError", "BusyError", "ExtractError",
]


class Error(Exception):
    """Base class of every error veskrd raises.

    ``code`` is the reader library's error number (0 when the error comes
    from the Python layer itself), ``message`` the sentence that explains it.
    """

    code: int = 0

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        self.message = message
        if code is not None:
            self.code = code

    def __str__(self) -> str:  # KeyError would show the repr of its argument
        return self.message


class ArgumentError(Error, ValueError):
    """An argument or option the library does not accept."""
    code = 1


class OutOfMemoryError(Error, MemoryError):
    """Memory was refused: the archive's memory limit, or the system."""
    code = 2


class LibraryError(Error, OSError):
    """The plug-in libveskrd.so cannot be found, loaded or used."""
    code = 3


class LibraryNotFoundError(LibraryError):
    """libveskrd-reader.so could not be found or loaded (raised on first use)."""
    code = 0


class OpenError(Error, OSError):
    """The input cannot be opened (a directory, a missing volume, ...)."""
    code = 4


class ArchiveNotFoundError(OpenError, FileNotFoundError):
    """The archive named by path does not exist."""


class ReadError(Error, OSError):
    """The input cannot be read or positioned."""
    code = 5


class CorruptArchiveError(Error):
    """Base of the errors for damaged archives: :class:`FormatError` and :class:`DataError`."""


class FormatError(CorruptArchiveError):
    """Not a 7z archive, or its header is malformed."""
    code = 6


class DataError(CorruptArchiveError):
    """Damaged or cut-short data, or a CRC mismatch."""
    code = 7


class PasswordError(Error):
    """The data are encrypted and no password given opens them."""
    code = 8


class UnsupportedMethodError(Error):
    """A compression method (or an entry kind, for extraction) this reader does not support."""
    code = 9


class WriteError(Error, OSError):
    """The output refused data."""
    code = 10


class TempFileError(Error, OSError):
    """A temporary file could not be made or written (see TMPDIR)."""
    code = 11


class CancelledError(Error):
    """The progress callback asked to stop."""
    code = 12


class BufferTooSmallError(Error):
    """A buffer cannot hold the entry."""
    code = 13


class EntryIndexError(Error, IndexError):
    """An entry index out of range."""
    code = 14


class EntryNotFoundError(Error, KeyError):
    """No entry of that name."""
    code = 15


class UnsafePathError(Error):
    """Refused for safety: a name or link leading outside the output directory, a link in the way."""
    code = 16


class ExistsError(Error, FileExistsError):
    """The output file exists and is kept."""
    code = 17


class BusyError(Error):
    """An open entry stream holds the only handle on the input."""
    code = 18


class ExtractError(Error):
    """Some entries of an extraction or test failed (see ``failures``)."""
    code = 19


_BY_CODE: Dict[int, Type[Error]] = {
    cls.code: cls for cls in (
        ArgumentError, OutOfMemoryError, LibraryError, OpenError, ReadError, FormatError,
        DataError, PasswordError, UnsupportedMethodError, WriteError, TempFileError,
        CancelledError, BufferTooSmallError, EntryIndexError, EntryNotFoundError,
        UnsafePathError, ExistsError, BusyError, ExtractError)
}


def error_class(code: int) -> Type[Error]:
    """The exception class for a library error code (:class:`Error` for unknown codes)."""
    return _BY_CODE.get(code, Error)


def make_error(code: int, message: str, **attributes: Any) -> Error:
    """An exception instance for code with message; attributes are set on it."""
    error = error_class(code)(message, code)
    for key, value in attributes.items():
        setattr(error, key, value)
    return error

