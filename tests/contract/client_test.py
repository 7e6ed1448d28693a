#!/usr/bin/env python3
"""A client generated from api/openapi.json against the real binary: openapi-typescript turns the
document into types, tsc --strict compiles client.mts with them and openapi-fetch, and the
compiled client drives the service on a database of its own.

  scripts/test BUILDDIR -R Contract.Client
  scripts/test --run python3 tests/contract/client_test.py --bin BUILDDIR/cmd/api/lexgraph --build BUILDDIR

The packages come from package-lock.json, installed into BUILDDIR/npm/contract; the generated and
compiled files go to BUILDDIR/npm/contract/client/, where the compiler and node find them."""
import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.dont_write_bytecode = True  # importing the live test must leave nothing in the source tree
sys.path.insert(0, str(ROOT / "tests" / "support"))
from contract_test import HOST, psql  # noqa: E402
from service import Service  # noqa: E402 (the shared launcher, found by the path above)


def run(*args, cwd=None):
    subprocess.run([str(a) for a in args], check=True, timeout=300, cwd=cwd)


def build_client(npmdir):
    """Generates the types, compiles the client and returns the script to run."""
    out = npmdir / "client"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    bin_dir = npmdir / "node_modules" / ".bin"
    run(bin_dir / "openapi-typescript", ROOT / "api" / "openapi.json", "--output", out / "schema.d.ts")
    shutil.copy(HERE / "client.mts", out / "client.mts")
    # From the folder itself, so that the compiler finds @types/node above it.
    run(bin_dir / "tsc", "--strict", "--noEmitOnError", "--target", "es2022", "--module", "node16",
        "--moduleResolution", "node16", "--types", "node", "client.mts", cwd=out)
    return out / "client.mjs"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the lexgraph binary")
    parser.add_argument("--build", required=True, help="the build folder")
    args = parser.parse_args()
    admin, template = os.environ.get("LEXGRAPH_TEST_PG"), os.environ.get("LEXGRAPH_TEST_TEMPLATE")
    if not admin or not template:
        sys.exit("LEXGRAPH_TEST_PG and LEXGRAPH_TEST_TEMPLATE are unset: run through scripts/test")
    npmdir = Path(args.build).resolve() / "npm" / "contract"
    run(ROOT / "scripts" / "npm-install", HERE, npmdir)
    client = build_client(npmdir)

    db = f"lexgraph_client_{os.getpid()}"
    psql(admin, f"CREATE DATABASE {db} TEMPLATE {template}")
    conninfo = admin.replace("dbname=postgres", f"dbname={db}")
    service = None
    try:
        service = Service(args.bin, {"DATABASE_URL": conninfo})
        service.start()
        status = subprocess.run(["node", str(client), f"http://{HOST}:{service.port}"], timeout=120).returncode
        if status != 0:
            print("service log:\n" + service.stderr_text() + service.stdout_text())
        return status
    finally:
        if service:
            service.close()
        psql(admin, f"DROP DATABASE IF EXISTS {db}")


if __name__ == "__main__":
    sys.exit(main())
