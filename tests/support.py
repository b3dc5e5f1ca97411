"""Where the tests find the stand-in daemon and the built module.

Run the tests from the repository root. The built module is looked up in
$QORDENSITY_BUILD_DIR, by default <repo>/build.
"""

import importlib
import json
import os
import subprocess
import sys
import textwrap

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(REPO, "standin")


def build_dir():
    return os.environ.get("QORDENSITY_BUILD_DIR") or os.path.join(REPO, "build")


def _put_first(path):
    if path not in sys.path:
        sys.path.insert(0, path)


def import_module():
    """The imported QorDensity module (imported once per process)."""
    _put_first(os.path.abspath(build_dir()))
    return importlib.import_module("QorDensity")


def run_python(code, flags=(), path=()):
    """Runs code in a new interpreter (imports are cached per process) that
    finds the tests, the built module and the stand-in, and returns the JSON
    it printed last."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        list(path) + [REPO, os.path.abspath(build_dir()), STANDIN])
    done = subprocess.run([sys.executable] + list(flags) + ["-c", textwrap.dedent(code)],
                          env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("child failed:\n" + done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_daemon(*options, build=None):
    """The stand-in daemon's main job run on the module in build (by default
    the tests' build directory), as a finished process."""
    return subprocess.run(
        [sys.executable, os.path.join(STANDIN, "run_daemon.py"),
         "--build-dir", build or build_dir()] + list(options),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, universal_newlines=True, timeout=120)


# The fakes and the stand-in tests import orvine and qorpolicies.
_put_first(STANDIN)
