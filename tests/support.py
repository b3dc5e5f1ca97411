"""Where the tests find the stand-in daemon and the built module.

Run the tests from the repository root. The built module is looked up in
$QORDENSITY_BUILD_DIR, by default <repo>/build.
"""

import importlib
import os
import sys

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


# The fakes and the stand-in tests import orvine and qorpolicies.
_put_first(STANDIN)
