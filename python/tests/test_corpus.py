"""The archives of the corpus written by other tools: every byte as its manifest says.

The corpus lies beside the repository (../shared/corpus) or where
VESKRD_CORPUS_DIR points; without it these tests are skipped.
"""

from __future__ import annotations

import hashlib
import json
import os

import pytest

import veskrd
from conftest import REPOSITORY

CORPUS = os.environ.get("VESKRD_CORPUS_DIR") or os.path.join(os.path.dirname(REPOSITORY), "shared", "corpus")
MANIFEST = os.path.join(CORPUS, "manifest.json")


def cases(expect):
    if not os.path.isfile(MANIFEST):
        return [pytest.param(None, marks=pytest.mark.skip(reason=f"no corpus at {CORPUS}"))]
    with open(MANIFEST) as f:
        return [pytest.param(case, id=case["file"]) for case in json.load(f) if case["expect"] == expect]


@pytest.mark.parametrize("case", cases("ok"))
def test_good_archives_give_their_bytes(case):
    with veskrd.open(os.path.join(CORPUS, case["file"]), password=case["password"]) as archive:
        entries = archive.infolist()
        assert [e.name for e in entries] == [e["name"] for e in case["entries"]]
        for entry, expected in zip(entries, case["entries"]):
            assert entry.is_dir == expected["dir"] and entry.size == expected["size"]
            if expected["crc32"] is not None and not entry.is_dir:
                assert entry.crc == expected["crc32"]
            if not entry.is_dir and expected["status"] == 0:
                with archive.open(entry) as stream:
                    digest = hashlib.sha256(stream.read()).hexdigest()
                assert digest == expected["sha256"], entry.name


@pytest.mark.parametrize("case", cases("error"))
def test_broken_archives_raise(case):
    with pytest.raises(veskrd.Error):
        with veskrd.open(os.path.join(CORPUS, case["file"]), password=case["password"]) as archive:
            failures = archive.test()
            if failures:
                raise failures[0][1]
