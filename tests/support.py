"""Where the tests find the stand-in daemon and the built module.

Run the tests from the repository root. The built module is looked up in
$QORDENSITY_BUILD_DIR, by default <repo>/build.

QORDENSITY_SLOW_RUN=1 (set by the runs under valgrind, where
every interpreter is many times slower) tells the tests that repeat a case
many times to repeat it a few times only: see repeats().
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


def slow_run():
    """True when the suite runs under a memory checker (QORDENSITY_SLOW_RUN=1)."""
    return os.environ.get("QORDENSITY_SLOW_RUN", "") not in ("", "0")


def repeats(normal, slow):
    """How many times to repeat a case: normal, or slow under a memory checker."""
    return slow if slow_run() else normal


def run_child(code, flags=(), path=(), env=None, timeout=None):
    """Runs code in a new interpreter that finds the tests, the built module
    and the stand-in, and returns the finished process (text output; it
    may have failed). env adds variables to the environment; timeout is in
    seconds, by default one minute (ten under a memory checker)."""
    if timeout is None:
        timeout = repeats(60, 600)
    child_env = dict(os.environ)
    child_env.update(env or {})
    child_env["PYTHONPATH"] = os.pathsep.join(
        list(path) + [REPO, os.path.abspath(build_dir()), STANDIN])
    return subprocess.run([sys.executable] + list(flags) + ["-c", textwrap.dedent(code)],
                          env=child_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout)


def run_python(code, flags=(), path=(), env=None):
    """Runs code in a new interpreter (imports are cached per process) that
    finds the tests, the built module and the stand-in, and returns the JSON
    it printed last."""
    done = run_child(code, flags=flags, path=path, env=env)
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
