#!/usr/bin/python3
"""Writes ZSTD archives with py7zr from the files of SOURCE into OUT:

  zstd.7z      ZSTD alone
  bcj-zstd.7z  x86 BCJ, then ZSTD
  aes-zstd.7z  ZSTD, then 7zAES with the password "zstd pw"; the entry list
               is encrypted too

usage: make-py7zr-zstd.py SOURCE OUT
Exits with 3 when py7zr, or the ZSTD module it writes with, is missing.
"""
import os
import sys

try:
    import py7zr
    import zstandard  # noqa: F401  (py7zr's ZSTD coder)
except ImportError as e:
    print(f"cannot write ZSTD archives: {e}", file=sys.stderr)
    sys.exit(3)

source, out = sys.argv[1], sys.argv[2]
names = sorted(os.listdir(source))
archives = [
    ("zstd.7z", [{"id": py7zr.FILTER_ZSTD}], None),
    ("bcj-zstd.7z", [{"id": py7zr.FILTER_X86}, {"id": py7zr.FILTER_ZSTD}], None),
    ("aes-zstd.7z", [{"id": py7zr.FILTER_ZSTD}, {"id": py7zr.FILTER_CRYPTO_AES256_SHA256}], "zstd pw"),
]
for name, filters, password in archives:
    with py7zr.SevenZipFile(os.path.join(out, name), "w", filters=filters, password=password) as z:
        if password:
            z.set_encrypted_header(True)
        for n in names:
            z.write(os.path.join(source, n), n)
