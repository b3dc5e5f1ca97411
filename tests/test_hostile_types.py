"""Context managers whose class changes while the module looks up their
`__enter__` and `__exit__`.

The policy's lock and the cpulist files are entered with `with`. Here their
class holds, besides its methods' names, str-subclass keys with the hash of
"__enter__" and "__exit__"; the class's dict then compares each lookup's name
with such a key, and the key's `__eq__` reassigns the class's `__bases__`,
which frees the old method resolution order in the middle of the lookup.
The freed memory is handed straight to new tuples of junk, so that a lookup
still walking the old order reads junk. The module must behave as Python's
own `with` does with the same kind of object, which the same child
interpreter runs first: the same methods called, the same outcome, the lock
released and the file closed. A crash ends the child, not the suite.
"""

import json
import unittest

from tests import support

CHILD = r"""
import io
import json
import sys
import threading

import QorDensity as QD
from orvine.ve_type import VE_TYPE_CT

log = []
junk = []
FILLER = b"\xa5" * 1024  # read as a type, its "dict" pointer is no address


def hostile_class(name, first, second):
    # A class on `first` whose lookups of __enter__ and __exit__ swap its base
    # between `first` and `second`, freeing the order being walked.
    armed = False

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if armed:
                log.append(("eq", str(self)))
                size = len(cls.__mro__)
                cls.__bases__ = (second,) if cls.__bases__ == (first,) else (first,)
                junk.extend(tuple([FILLER] * size) for _ in range(50))
            return False

    # Given in the namespace: setattr would store a plain str copy of each key.
    cls = type(name, (first,), {Key("__enter__"): "hostile", Key("__exit__"): "hostile"})
    # Nothing but the class holds its order: freed as soon as it is replaced.
    assert sys.getrefcount(cls.__mro__) == 2, sys.getrefcount(cls.__mro__)
    armed = True
    return cls


def exc_name(exc_type):
    return exc_type.__name__ if exc_type is not None else None


def lock_base(tag):
    class Lock:
        def __init__(self):
            self.real = threading.Lock()

        def __enter__(self):
            log.append(("enter", tag))
            return self.real.__enter__()

        def __exit__(self, exc_type, exc_value, traceback):
            log.append(("exit", tag, exc_name(exc_type)))
            return self.real.__exit__(exc_type, exc_value, traceback)
    return Lock


def file_base(tag):
    class File:
        def __init__(self, text):
            self.text, self.closed = text, False

        def __enter__(self):
            log.append(("enter", tag))
            return self

        def read(self):
            log.append(("read",))
            if isinstance(self.text, BaseException):
                raise self.text
            return self.text

        def __exit__(self, exc_type, exc_value, traceback):
            log.append(("exit", tag, exc_name(exc_type)))
            self.closed = True
    return File


LockA, LockB = lock_base("A"), lock_base("B")
FileA, FileB = file_base("A"), file_base("B")


def hostile_lock():
    return hostile_class("HostileLock", LockA, LockB)()


def hostile_file(text):
    return hostile_class("HostileFile", FileA, FileB)(text)


class Host:
    class numa:
        nodes_ids = [0]

    def get_numa_stats(self):
        return {0: {"memtotal": 1000, "memavailable": 900, "memfree": 900}}

    def get_cpu_stats(self):
        return {0: {"cpuuser": 1, "cpuidle": 1}, 1: {"cpuuser": 1, "cpuidle": 1}}


class VE:
    name, VE_TYPE, mem_min, nr_cpus = "web", VE_TYPE_CT, 10, 1

    def __init__(self, failure=None):
        self.failure = failure
        self.nodes = []

    def numa_enforce_settings(self):
        if self.failure is not None:
            raise self.failure

    def numa_configured(self):
        return False

    def get_cpus_nodes(self):
        return list(self.nodes)

    def set_cpus_by_nodes(self, nodes):
        self.nodes = nodes


QD.Host = Host
QD.open = lambda path: io.StringIO("0,1\n")


def outcome(run):
    # [what came of it ("done" or the exception's name), the calls made];
    # the cases add whether the lock was released or the file closed.
    del log[:]
    try:
        run()
        result = "done"
    except Exception as error:
        result = type(error).__name__
    return [result, list(log)]


def lock_case(failure):
    def python():
        lock = hostile_lock()
        def body():
            with lock:
                if failure is not None:
                    raise failure
        return outcome(body) + [not lock.real.locked()]

    def module():
        policy = QD.QorDensity()
        lock = policy._ves_lock = hostile_lock()
        return outcome(lambda: policy.ve_activated(VE(failure))) + [not lock.real.locked()]
    return python, module


def file_case(text):
    def python():
        opened = hostile_file(text)
        def body():
            with opened as f:
                f.read()
        return outcome(body) + [opened.closed]

    def module():
        made = []
        def open_hostile(path):
            made.append(hostile_file(text))
            return made[-1]
        QD.open = open_hostile
        return outcome(QD.QorDensity) + [made[0].closed]
    return python, module


CASES = {
    "lock": lambda: lock_case(None),
    "lock, body raises": lambda: lock_case(RuntimeError("enforce")),
    "file": lambda: file_case("0,1\n"),
    "file, read raises": lambda: file_case(OSError("read")),
}
python, module = CASES[CASE]()
expected = python()
print(json.dumps([expected, module()]))
"""


class HostileMroTest(unittest.TestCase):
    def test_with_survives_bases_reassigned_during_lookup(self):
        for case in ("lock", "lock, body raises", "file", "file, read raises"):
            with self.subTest(case):
                done = support.run_child("CASE = {!r}\n".format(case) + CHILD)
                self.assertEqual(done.returncode, 0, "child ended with status {}:\n{}".format(
                    done.returncode, done.stderr))
                expected, actual = json.loads(done.stdout)
                self.assertEqual(actual, expected)
                # The lookups did reassign the bases; the lock was released, the file closed.
                self.assertIn(["eq", "__exit__"], expected[1])
                self.assertIs(expected[2], True)


if __name__ == "__main__":
    unittest.main()
