"""Finding and loading libveskrd-reader, and its C declarations for ctypes.

The library is looked for, in this order:

1. the file named by the environment variable ``VESKRD_READER_LIBRARY``
   (when set, nothing else is tried);
2. ``libveskrd-reader.so`` beside this package (an installation that put the
   package next to the library);
3. a build tree of the repository this package lies in (``build/release``,
   ``build/dev``, ``build/debug``, ``build/portable``), when the package is
   imported from ``python/`` of a checkout;
4. the system's library path (``LD_LIBRARY_PATH``, the ld.so cache; the name
   ``libveskrd-reader.so``, then its run-time name ``libveskrd-reader.so.0``), then
   ``lib/`` of the Python prefix and of ``/usr/local``.

Loading happens on first use, never at import: ``import veskrd`` always
works, and the first call that needs the library raises
:class:`veskrd.LibraryNotFoundError` with the places tried and how to fix it.
"""

from __future__ import annotations

import ctypes
import os
import sys
import _thread  # threading would import functools and collections: milliseconds at start
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_int, c_int64, c_size_t, c_uint,
                    c_uint32, c_uint64, c_void_p)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional

from .errors import LibraryNotFoundError

LIBRARY_NAME = "libveskrd-reader.so"
ENVIRONMENT_VARIABLE = "VESKRD_READER_LIBRARY"
# The library's major version this package is written for, and the least minor one.
ABI_MAJOR = 0
ABI_MINOR = 1

SEQUENTIAL_OFF = 2 ** 64 - 1

# vskr_kind
KIND_FILE, KIND_DIR, KIND_LINK, KIND_ANTI, KIND_SPECIAL = range(5)
# vskr_existing
EXISTING_FAIL, EXISTING_SKIP, EXISTING_REPLACE = range(3)

PASSWORD_FN = CFUNCTYPE(c_int, c_void_p, c_char_p, c_uint, c_void_p, c_size_t)
PROGRESS_FN = CFUNCTYPE(c_int, c_void_p, c_uint64, c_uint64)
WRITE_FN = CFUNCTYPE(c_int, c_void_p, c_void_p, c_size_t)
STREAM_READ_FN = CFUNCTYPE(c_int64, c_void_p, c_void_p, c_size_t)
STREAM_SEEK_FN = CFUNCTYPE(c_int64, c_void_p, c_int64, c_int)
STREAM_CLOSE_FN = CFUNCTYPE(None, c_void_p)
ON_ENTRY_FN = CFUNCTYPE(None, c_void_p, c_size_t, c_int, c_char_p, c_int)


class Stream(Structure):
    _fields_ = [("struct_size", c_uint32), ("user", c_void_p), ("read", STREAM_READ_FN),
                ("seek", STREAM_SEEK_FN), ("close", STREAM_CLOSE_FN)]


class ArchiveInfoRecord(Structure):
    _fields_ = [("struct_size", c_uint32), ("entry_count", c_uint64), ("physical_size", c_uint64),
                ("volumes", c_uint32), ("self_extractor", c_int), ("sfx_offset", c_uint64),
                ("header_encoded", c_int), ("header_encrypted", c_int), ("header_offset", c_uint64),
                ("header_size", c_uint64), ("folders", c_uint64), ("solid_folders", c_uint64),
                ("packed_size", c_uint64)]


class EntryRecord(Structure):
    _fields_ = [("struct_size", c_uint32), ("index", c_size_t), ("name", c_char_p),
                ("has_name", c_int), ("kind", c_int), ("size", c_uint64), ("packed_size", c_uint64),
                ("folder", c_int64), ("has_attributes", c_int), ("attributes", c_uint32),
                ("mode", c_uint32), ("has_mtime", c_int), ("has_ctime", c_int), ("has_atime", c_int),
                ("mtime", c_int64), ("ctime", c_int64), ("atime", c_int64),
                ("mtime_nsec", c_uint32), ("ctime_nsec", c_uint32), ("atime_nsec", c_uint32),
                ("has_crc", c_int), ("crc", c_uint32), ("method", c_char_p), ("encrypted", c_int),
                ("solid", c_int)]


class ExtractOptionsRecord(Structure):
    _fields_ = [("struct_size", c_uint32), ("existing", c_int), ("flat", c_int),
                ("on_entry", ON_ENTRY_FN), ("user", c_void_p)]


class ExtractResultRecord(Structure):
    _fields_ = [("struct_size", c_uint32), ("files", c_uint64), ("links", c_uint64),
                ("directories", c_uint64), ("skipped", c_uint64), ("failed", c_uint64),
                ("first_error", c_int)]


_P = c_void_p  # opaque handles travel as void pointers
_PROTOTYPES = {
    "vskr_version": (c_uint, []),
    "vskr_version_string": (c_char_p, []),
    "vskr_strerror": (c_char_p, [c_int]),
    "vskr_last_message": (c_char_p, [_P]),
    "vskr_options_new": (_P, []),
    "vskr_options_free": (None, [_P]),
    "vskr_options_add_password": (c_int, [_P, c_char_p]),
    "vskr_options_set_password_callback": (c_int, [_P, PASSWORD_FN, _P]),
    "vskr_options_set_memory_limit": (c_int, [_P, c_uint64]),
    "vskr_options_set_threads": (c_int, [_P, c_uint]),
    "vskr_options_set_sequential": (c_int, [_P, c_uint64]),
    "vskr_options_set_progress": (c_int, [_P, PROGRESS_FN, _P]),
    "vskr_options_set_plugin": (c_int, [_P, c_char_p]),
    "vskr_open_path": (c_int, [POINTER(_P), c_char_p, _P]),
    "vskr_open_fd": (c_int, [POINTER(_P), c_int, _P]),
    "vskr_open_stream": (c_int, [POINTER(_P), POINTER(Stream), _P]),
    "vskr_close": (None, [_P]),
    "vskr_archive_get_info": (c_int, [_P, POINTER(ArchiveInfoRecord)]),
    "vskr_entry_count": (c_size_t, [_P]),
    "vskr_get_entry": (c_int, [_P, c_size_t, POINTER(EntryRecord)]),
    "vskr_find": (c_int, [_P, c_char_p, POINTER(c_size_t)]),
    "vskr_link_target": (c_int, [_P, c_size_t, POINTER(c_char_p)]),
    "vskr_extract_to_fd": (c_int, [_P, c_size_t, c_int]),
    "vskr_extract_to_buffer": (c_int, [_P, c_size_t, c_void_p, c_size_t, POINTER(c_size_t)]),
    "vskr_extract_to_callback": (c_int, [_P, c_size_t, WRITE_FN, _P]),
    "vskr_test": (c_int, [_P, c_size_t]),
    "vskr_entry_open": (c_int, [_P, c_size_t, POINTER(_P)]),
    "vskr_entry_read": (c_int, [_P, c_void_p, c_size_t, POINTER(c_size_t)]),
    "vskr_entry_close": (None, [_P]),
    "vskr_extract_all": (c_int, [_P, c_char_p, POINTER(c_size_t), c_size_t,
                                 POINTER(ExtractOptionsRecord), POINTER(ExtractResultRecord)]),
    "vskr_test_all": (c_int, [_P, POINTER(c_size_t), c_size_t,
                              POINTER(ExtractOptionsRecord), POINTER(ExtractResultRecord)]),
}

_lock = _thread.allocate_lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None


def _package_dir() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def candidates() -> List[str]:
    """The paths (or bare names for the system's search) tried, in order."""
    override = os.environ.get(ENVIRONMENT_VARIABLE)
    if override:
        return [override]
    found = [os.path.join(_package_dir(), LIBRARY_NAME)]
    repository = os.path.dirname(os.path.dirname(_package_dir()))
    if os.path.isfile(os.path.join(repository, "include", "veskrd", "reader.h")):
        for preset in ("release", "dev", "debug", "portable"):
            found.append(os.path.join(repository, "build", preset, LIBRARY_NAME))
    # the development name, then the run-time name (SONAME) a run-time-only installation has
    names = (LIBRARY_NAME, f"{LIBRARY_NAME}.{ABI_MAJOR}")
    found += names
    for prefix in dict.fromkeys((sys.prefix, sys.base_prefix, "/usr/local")):
        found += [os.path.join(prefix, "lib", name) for name in names]
    return found


def _declare(library: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes


def load() -> ctypes.CDLL:
    """The loaded library, loading it on the first call."""
    global _library, _library_path
    if _library is not None:
        return _library
    with _lock:
        if _library is not None:
            return _library
        tried = []
        for candidate in candidates():
            is_path = os.sep in candidate
            if is_path and not os.path.exists(candidate):
                tried.append(f"{candidate} (no such file)")
                continue
            try:
                library = ctypes.CDLL(candidate)
                _declare(library)
            except (OSError, AttributeError) as error:
                tried.append(f"{candidate} ({error})")
                continue
            version = library.vskr_version()
            if version // 10000 != ABI_MAJOR or (version // 100) % 100 < ABI_MINOR:
                tried.append(f"{candidate} (version {library.vskr_version_string().decode()}, "
                             f"this package needs {ABI_MAJOR}.{ABI_MINOR} or a later {ABI_MAJOR}.x)")
                continue
            _library_path = candidate if is_path else _loaded_path(library, candidate)
            _library = library
            return library
        how = (f"set {ENVIRONMENT_VARIABLE} to the library's path, build it "
               "(cmake --preset release && cmake --build --preset release, from the repository), "
               "or install it (cmake --install build/release; then ldconfig)")
        raise LibraryNotFoundError(f"cannot load {LIBRARY_NAME}: tried " + "; ".join(tried) + f". To fix: {how}")


def _loaded_path(library: ctypes.CDLL, fallback: str) -> str:
    """The file the dynamic loader took for library (from /proc/self/maps)."""
    try:
        address = ctypes.cast(library.vskr_version, c_void_p).value or 0
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split()
                low, high = (int(x, 16) for x in fields[0].split("-"))
                if low <= address < high and len(fields) >= 6:
                    return fields[5]
    except (OSError, ValueError):
        pass
    return fallback


def library_path() -> str:
    """The path of the loaded library (loading it if needed)."""
    load()
    assert _library_path is not None
    return _library_path

