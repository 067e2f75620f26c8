#!/usr/bin/env python3
"""Times extraction with the Python package veskrd beside py7zr and vesk7z.

Archives: those bench_MakePeerArchives writes (stored, LZMA, LZMA2,
20,000 small files stored and in one LZMA folder, 20,000 LZMA folders,
7zAES over LZMA), each
extracted whole into an empty directory by

  veskrd  python3 -c 'veskrd.open(ARCHIVE, password=...).extractall(OUT)'
  py7zr   python3 -c 'py7zr.SevenZipFile(ARCHIVE, password=...).extractall(OUT)'
  vesk7z  vesk7z x ARCHIVE -o OUT -q

each a whole process, so the times include starting Python and importing
the package (byte-compiled, as an installation has it).  Runs are interleaved (each round runs every tool once, in an
order rotated from round to round); wall time is taken around each run and
peak memory is the process's largest resident set (wait4's ru_maxrss); the
table shows medians of the rounds.  After every run the output is compared
with the files the archive was made from (diff -r), and the exit status
kept: the last column names any tool whose output differed or that failed.

Columns: the three times, veskrd / py7zr (below 1: veskrd is faster),
veskrd / vesk7z (the cost of the Python layer, whole processes), the same
with the start of a bare interpreter (the median of 15 runs of
`python3 -c pass`, measured once before the table) taken off veskrd's time,
i.e. the package's import, its calls and callbacks against vesk7z's whole
run, and the peak memory of each.

usage: bench/python-vs-py7zr.py [BUILD_DIR] [SCALE]
  BUILD_DIR  a release build with benchmarks (default build/release)
  SCALE      archive size factor (default 1: stored 80 MiB, text 64 MiB, 20,000 small files)
environment: RUNS (default 3), ROWS (names of rows, default all), TMPDIR.
"""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROWS = ["stored", "lzma", "lzma2", "small-stored", "small-lzma", "many-folders", "aes"]
REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

VESKRD = ("import sys, veskrd\n"
          "with veskrd.open(sys.argv[1], password=sys.argv[3] or None) as a:\n"
          "    a.extractall(sys.argv[2])\n")
PY7ZR = ("import sys, py7zr\n"
         "with py7zr.SevenZipFile(sys.argv[1], password=sys.argv[3] or None) as a:\n"
         "    a.extractall(sys.argv[2])\n")


def run_once(command, env, out, source):
    """(seconds, peak MiB, exit status, same output) of one run of command."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    process.stderr.close()
    same = subprocess.run(["diff", "-r", "-q", source, out], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0
    return seconds, usage.ru_maxrss / 1024, process.returncode, same


def main() -> int:
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPOSITORY, "build", "release")
    scale = sys.argv[2] if len(sys.argv) > 2 else "1"
    runs = int(os.environ.get("RUNS", "3"))
    rows = os.environ.get("ROWS", "").split() or ROWS
    vesk7z = os.path.join(build, "vesk7z")
    maker = os.path.join(build, "bench", "bench_MakePeerArchives")
    library = os.path.join(build, "libveskrd-reader.so")
    for needed in (vesk7z, maker, library):
        if not os.path.exists(needed):
            print(f"missing {needed}: build first (cmake --preset release && cmake --build --preset release)")
            return 2
    python = sys.executable
    tools = {
        "veskrd": lambda a, o, p: [python, "-c", VESKRD, a, o, p],
        "vesk7z": lambda a, o, p: [vesk7z, "x", a, "-o", o, "-q"] + (["-p", p] if p else []),
    }
    py7zr_python = next((p for p in (python, "/usr/bin/python3")
                         if subprocess.run([p, "-c", "import py7zr"], capture_output=True).returncode == 0), None)
    if py7zr_python:
        tools["py7zr"] = lambda a, o, p: [py7zr_python, "-c", PY7ZR, a, o, p]
    else:
        print("py7zr is not installed (Debian: python3-py7zr): its columns stay empty")

    with tempfile.TemporaryDirectory(prefix="veskrd-python-bench.") as work:
        # The package as an installation has it: byte-compiled (which
        # PYTHONDONTWRITEBYTECODE would otherwise leave to every run).
        package = os.path.join(work, "package")
        shutil.copytree(os.path.join(REPOSITORY, "python", "veskrd"), os.path.join(package, "veskrd"))
        subprocess.run([python, "-m", "compileall", "-q", package], check=True)
        env = dict(os.environ, PYTHONPATH=package, VESKRD_READER_LIBRARY=library)
        archives = os.path.join(work, "archives")
        os.makedirs(archives)
        print(f"making archives (scale {scale}) ...", flush=True)
        subprocess.run([maker, archives, scale], check=True, stdout=subprocess.DEVNULL)
        listed = {}
        with open(os.path.join(archives, "list.txt")) as f:
            for line in f:
                name, tree, *password = line.split()
                listed[name] = (tree, password[0] if password else "")
        starts = []
        for _ in range(15):
            begin = time.perf_counter()
            subprocess.run([python, "-c", "pass"], check=True)
            starts.append(time.perf_counter() - begin)
        start = statistics.median(starts)
        print(f"medians of {runs} interleaved runs; times in seconds, memory in MiB (peak resident set); "
              f"a bare {os.path.basename(python)} starts in {start:.3f} s")
        names = list(tools)
        header = f"{'row':14}" + "".join(f"{t + ' s':>10}" for t in ("veskrd", "py7zr", "vesk7z"))
        header += f"{'v/py7zr':>9}{'v/vesk7z':>10}{'(v-start)/vesk7z':>18}" + "".join(f"{t + ' MiB':>12}" for t in ("veskrd", "py7zr", "vesk7z"))
        print(header + "  output")
        for row in rows:
            tree, password = listed[row]
            archive = os.path.join(archives, row + ".7z")
            source = os.path.join(archives, "src", tree)
            times = {t: [] for t in names}
            memory = {t: [] for t in names}
            verdict = set()
            for r in range(runs):
                for k in range(len(names)):
                    tool = names[(k + r) % len(names)]
                    seconds, mib, status, same = run_once(tools[tool](archive, os.path.join(work, "out"), password),
                                                          env, os.path.join(work, "out"), source)
                    times[tool].append(seconds)
                    memory[tool].append(mib)
                    if status:
                        verdict.add(f"{tool}:exit-{status}")
                    if not same:
                        verdict.add(f"{tool}:differs")
            t = {tool: statistics.median(v) for tool, v in times.items()}
            m = {tool: statistics.median(v) for tool, v in memory.items()}
            cell = lambda table, tool, width, form: format(table[tool], form).rjust(width) if tool in table else "-".rjust(width)
            line = f"{row:14}" + "".join(cell(t, tool, 10, ".3f") for tool in ("veskrd", "py7zr", "vesk7z"))
            line += (f"{t['veskrd'] / t['py7zr']:9.3f}" if "py7zr" in t else f"{'-':>9}")
            line += f"{t['veskrd'] / t['vesk7z']:10.3f}{(t['veskrd'] - start) / t['vesk7z']:18.3f}"
            line += "".join(cell(m, tool, 12, ".1f") for tool in ("veskrd", "py7zr", "vesk7z"))
            print(line + "  " + (" ".join(sorted(verdict)) or "same files, all exit 0"), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
