"""List a 7z archive and extract it safely: python3 examples/extract.py ARCHIVE DIR [PASSWORD]"""
import sys

import veskrd

archive_path, directory = sys.argv[1], sys.argv[2]
password = sys.argv[3] if len(sys.argv) > 3 else None
with veskrd.open(archive_path, password=password) as archive:
    for entry in archive:
        when = f"{entry.mtime:%Y-%m-%d %H:%M}" if entry.mtime else ""
        print(f"{'<dir>' if entry.is_dir else entry.size:>10}  {when:16}  {entry.name}")
    result = archive.extractall(directory)  # nothing is written outside directory
print(f"{result.files} files and {result.directories} directories into {directory}")
