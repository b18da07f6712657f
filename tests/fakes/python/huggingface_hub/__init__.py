"""Stands in for the hub download package.

FAKE_HF_LOG     appends one JSON line per call (arguments, working directory)
FAKE_HF_SOURCE  folder whose files are copied into local_dir
FAKE_HF_FAIL    set: the download fails
FAKE_HF_REMOVE  a path deleted after the download (a test takes a program
                off the search path this way)
FAKE_HF_WAIT    a path: the download holds (at most 60 s) until it exists
"""
import json
import os
import shutil
import sys
import time


def snapshot_download(repo_id, local_dir, allow_patterns=None, **kwargs):
    log = os.environ.get("FAKE_HF_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"repo_id": repo_id, "local_dir": local_dir,
                                "allow_patterns": allow_patterns,
                                "cwd": os.getcwd(), "argv": sys.argv}) + "\n")
    wait = os.environ.get("FAKE_HF_WAIT")
    if wait:
        deadline = time.monotonic() + 60
        while not os.path.exists(wait) and time.monotonic() < deadline:
            time.sleep(0.02)
    if os.environ.get("FAKE_HF_FAIL"):
        sys.exit(1)
    src = os.environ.get("FAKE_HF_SOURCE")
    if src:
        shutil.copytree(src, local_dir, dirs_exist_ok=True)
    remove = os.environ.get("FAKE_HF_REMOVE")
    if remove:
        os.remove(remove)
    return local_dir
