"""Stands in for the export tool (copied under a test's HOME).

FAKE_EXPORT_LOG     appends one JSON line with the arguments (and, with
                    FAKE_EXPORT_STDIN set, what it read on standard input)
FAKE_EXPORT_OUTPUT  file whose bytes are printed as the tool's output
FAKE_EXPORT_SIZE    size of the (sparse) model.cbk written into --out
FAKE_EXPORT_EXIT    exit status
"""
import argparse
import json
import os
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--model")
parser.add_argument("--out")
parser.add_argument("--gen")
opts = parser.parse_args()

log = os.environ.get("FAKE_EXPORT_LOG")
if log:
    entry = {"argv": sys.argv[1:]}
    if os.environ.get("FAKE_EXPORT_STDIN"):
        entry["stdin"] = sys.stdin.read()
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")

script = os.environ.get("FAKE_EXPORT_OUTPUT")
if script:
    with open(script, "rb") as f:
        for line in f:
            sys.stdout.buffer.write(line)
            sys.stdout.flush()
print("export done", file=sys.stderr)

size = int(os.environ.get("FAKE_EXPORT_SIZE", "0"))
if size:
    with open(os.path.join(opts.out, "model.cbk"), "wb") as f:
        f.write(b"CBK3")
        f.truncate(size)
sys.exit(int(os.environ.get("FAKE_EXPORT_EXIT", "0")))
