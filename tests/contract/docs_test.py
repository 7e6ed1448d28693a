#!/usr/bin/env python3
"""The committed API reference (api/docs) against api/openapi.json: it is rendered again into the
build folder with the pinned CLI and must be the same, file for file; and every inline style of
the page must be one the policy that the document gives /docs admits by its hash.

  scripts/test BUILDDIR -R Contract.Docs
  python3 tests/contract/docs_test.py --build BUILDDIR"""
import argparse
import base64
import hashlib
import html
import json
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def stale(committed, rendered):
    """The files that differ between the two folders, with how."""
    names = sorted({p.name for p in committed.iterdir()} | {p.name for p in rendered.iterdir()})
    problems = []
    for name in names:
        a, b = committed / name, rendered / name
        if not a.exists():
            problems.append(f"{name}: rendered but not committed")
        elif not b.exists():
            problems.append(f"{name}: committed but no longer rendered")
        elif a.read_bytes() != b.read_bytes():
            problems.append(f"{name}: differs from a new rendering")
    return problems


def unadmitted_styles(page, policy):
    """The page's style attributes whose hashes the policy's style-src does not list."""
    style_src = next((d.split()[1:] for d in policy.split(";") if d.split()[:1] == ["style-src"]), [])
    admitted = {s.strip("'") for s in style_src}
    problems = []
    for value in sorted(set(re.findall(r'\sstyle="([^"]*)"', page))):
        digest = base64.b64encode(hashlib.sha256(html.unescape(value).encode()).digest()).decode()
        if f"sha256-{digest}" not in admitted:
            problems.append(f'style="{value}" (sha256-{digest}) is not admitted by the policy')
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder")
    args = parser.parse_args()
    committed = ROOT / "api" / "docs"
    rendered = Path(args.build).resolve() / "api-docs"
    subprocess.run([str(ROOT / "scripts" / "render-api-docs"), args.build, str(rendered)], check=True)

    problems = stale(committed, rendered)
    if problems:
        problems.append("run scripts/render-api-docs BUILDDIR and commit api/docs")
    doc = json.loads((ROOT / "api" / "openapi.json").read_text())
    policy = doc["components"]["responses"]["ReferenceFile"]["headers"]["Content-Security-Policy"]["schema"]["const"]
    problems += unadmitted_styles((rendered / "index.html").read_text(), policy)
    if problems:
        print(f"{len(problems)} problems:", *problems, sep="\n  ")
        return 1
    print(f"api/docs is the rendering of api/openapi.json ({len(list(committed.iterdir()))} files), "
          "and the policy admits its styles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
