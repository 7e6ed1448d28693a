#!/usr/bin/env python3
"""Times the compilation of each translation unit of a build, without ccache, slowest first.

  bench/compile_times.py BUILDDIR [FILE_SUFFIX ...]   (default: every non-test source)
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
wanted = sys.argv[2:]
out = []
with tempfile.TemporaryDirectory() as tmp:
    for c in json.load(open(os.path.join(build, "compile_commands.json"))):
        f = c["file"]
        if wanted and not any(f.endswith(w) for w in wanted):
            continue
        if not wanted and ("/bench/" in f or f.endswith(("_test.cpp", "_pgtest.cpp"))):
            continue
        args = shlex.split(c["command"])
        if os.path.basename(args[0]) == "ccache":
            args = args[1:]
        args[args.index("-o") + 1] = os.path.join(tmp, "unit.o")
        start = time.monotonic()
        subprocess.run(args, cwd=c["directory"], check=True)
        out.append((time.monotonic() - start, os.path.relpath(f)))
for seconds, f in sorted(out, reverse=True):
    print(f"{seconds:6.1f}s  {f}")
