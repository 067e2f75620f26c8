"""A small 7z writer for the tests: stored (Copy) folders and a plain header.

It writes exactly the archive a test needs, including ones no careful
writer makes: names with "..", absolute names, symbolic links pointing
anywhere, a method id no reader knows.  One folder per file with data, in
the order given; directories, empty files and links are described by
``Item``.
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass
from typing import List, Optional

SIGNATURE = b"7z\xbc\xaf\x27\x1c"
COPY = b"\x00"
S_IFREG, S_IFDIR, S_IFLNK = 0o100000, 0o040000, 0o120000
# 2021-03-04 05:06:07 UTC as a FILETIME (100 ns units since 1601)
DEFAULT_FILETIME = (1614834367 + 11644473600) * 10_000_000


@dataclass
class Item:
    name: str
    data: bytes = b""
    kind: str = "file"          # "file", "dir" or "link" (data: the target)
    mode: Optional[int] = None  # permission bits; None: 0o644 / 0o755
    filetime: int = DEFAULT_FILETIME
    method: bytes = COPY        # coder id of the item's folder


def number(value: int) -> bytes:
    """7z's variable-length number: leading one bits of the first byte count the extra bytes."""
    for extra in range(9):
        if extra == 8 or value < 1 << (7 * (extra + 1)):
            high = value >> (8 * extra) if extra < 8 else 0
            first = (0xFF << (8 - extra)) & 0xFF | high
            return bytes([first]) + value.to_bytes(8, "little")[:extra]
    raise AssertionError


def bits(flags: List[bool]) -> bytes:
    out = bytearray((len(flags) + 7) // 8)
    for i, flag in enumerate(flags):
        if flag:
            out[i // 8] |= 0x80 >> (i % 8)
    return bytes(out)


def prop(pid: int, body: bytes) -> bytes:
    return bytes([pid]) + number(len(body)) + body


def archive(items: List[Item]) -> bytes:
    """The bytes of a 7z archive holding items."""
    streams = [item for item in items if item.kind != "dir" and item.data]
    packed = b"".join(item.data for item in streams)
    header = bytearray(b"\x01")
    if streams:
        header += b"\x04"  # MainStreamsInfo
        header += b"\x06" + number(0) + number(len(streams)) + b"\x09"
        header += b"".join(number(len(item.data)) for item in streams) + b"\x00"
        header += b"\x07\x0b" + number(len(streams)) + b"\x00"
        for item in streams:
            header += b"\x01" + bytes([len(item.method)]) + item.method
        header += b"\x0c" + b"".join(number(len(item.data)) for item in streams)
        header += b"\x00"  # end of UnpackInfo
        header += b"\x08\x0a\x01" + b"".join(struct.pack("<I", zlib.crc32(item.data)) for item in streams)
        header += b"\x00"  # end of SubStreamsInfo
        header += b"\x00"  # end of MainStreamsInfo
    header += b"\x05" + number(len(items))
    empty = [item.kind == "dir" or not item.data for item in items]
    if any(empty):
        header += prop(0x0E, bits(empty))
        empties = [item for item, e in zip(items, empty) if e]
        header += prop(0x0F, bits([item.kind != "dir" for item in empties]))
    names = b"".join(item.name.encode("utf-16-le", "surrogatepass") + b"\0\0" for item in items)
    header += prop(0x11, b"\x00" + names)
    header += prop(0x14, b"\x01\x00" + b"".join(struct.pack("<Q", item.filetime) for item in items))
    attributes = b""
    for item in items:
        kind = {"file": S_IFREG, "dir": S_IFDIR, "link": S_IFLNK}[item.kind]
        mode = item.mode if item.mode is not None else (0o755 if item.kind != "file" else 0o644)
        windows = 0x10 if item.kind == "dir" else 0x20
        attributes += struct.pack("<I", (kind | mode) << 16 | 0x8000 | windows)
    header += prop(0x15, b"\x01\x00" + attributes)
    header += b"\x00\x00"  # end of FilesInfo, end of Header
    start = struct.pack("<QQI", len(packed), len(header), zlib.crc32(header))
    return SIGNATURE + b"\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start + packed + bytes(header)


def write(path, items: List[Item]) -> bytes:
    data = archive(items)
    with open(path, "wb") as f:
        f.write(data)
    return data


def self_extractor(archive_bytes: bytes) -> bytes:
    """archive_bytes behind a minimal PE32 executable (headers and one 512-byte section)."""
    headers = bytearray(0x400)
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, 0x80)
    pe, optional = 0x80, 0x80 + 24
    headers[pe:pe + 4] = b"PE\0\0"
    struct.pack_into("<HH", headers, pe + 4, 0x014C, 1)      # Machine i386, one section
    struct.pack_into("<HH", headers, pe + 20, 224, 0x0102)   # SizeOfOptionalHeader, executable
    struct.pack_into("<H", headers, optional, 0x10B)         # PE32
    struct.pack_into("<II", headers, optional + 0x20, 0x1000, 0x200)  # section and file alignment
    struct.pack_into("<I", headers, optional + 0x3C, len(headers))    # SizeOfHeaders
    struct.pack_into("<I", headers, optional + 224 - 132, 16)         # NumberOfRvaAndSizes
    table = optional + 224
    headers[table:table + 8] = b".text\0\0\0"
    struct.pack_into("<IIII", headers, table + 8, 0x200, 0x1000, 0x200, len(headers))
    return bytes(headers) + b"\xcc" * 0x200 + archive_bytes
