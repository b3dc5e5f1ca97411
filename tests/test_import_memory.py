"""Failed imports of the module leave no memory behind.

A child interpreter imports the module over and over while one of the
daemon's modules cannot be imported, so that every attempt runs the module's
initialisation and fails in its body. What the C heap holds (glibc's
mallinfo2, bytes in use) must not grow with the attempts. The child keeps the
interpreter's own allocator, whose arenas lie outside that figure; the
module's C++ allocations lie inside it.

The interpreter itself grows the figure now and then (a table resized), so
the attempts run in batches, and a leak is growth in every batch.

Skipped under a memory checker (QORDENSITY_SLOW_RUN=1), where malloc may
not be glibc's and the interpreter's own allocator cannot be used.
"""

import json
import unittest

from tests import support

BATCHES, ATTEMPTS = 5, 200

CHILD = r"""
import ctypes
import gc
import json
import sys


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


libc = ctypes.CDLL(None)
if not hasattr(libc, "mallinfo2"):
    print(json.dumps({"skip": "the C library has no mallinfo2"}))
    sys.exit()
libc.mallinfo2.restype = MallInfo2
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]


def heap_in_use():
    gc.collect()
    return libc.mallinfo2().uordblks


# Under a memory checker malloc is not glibc's, and the figure says nothing.
before = heap_in_use()
probe = libc.malloc(1 << 16)
seen = heap_in_use() - before
libc.free(probe)
if seen < 1 << 16:
    print(json.dumps({"skip": "mallinfo2 does not count this process's malloc"}))
    sys.exit()

sys.modules["orvine.ve_type"] = None  # the body's import of it fails


def failed_import():
    try:
        import QorDensity
    except ImportError:
        pass
    else:
        raise AssertionError("the import succeeded")
    sys.modules.pop("QorDensity", None)


for _ in range(ATTEMPTS):  # the interpreter's caches settle
    failed_import()
growth = []
for _ in range(BATCHES):
    start = heap_in_use()
    for _ in range(ATTEMPTS):
        failed_import()
    growth.append(heap_in_use() - start)
print(json.dumps({"growth": growth}))
"""


class FailedImportTest(unittest.TestCase):
    @unittest.skipIf(support.slow_run(), "the C heap is measured without a memory checker")
    def test_failed_imports_keep_no_heap(self):
        result = support.run_python(
            "BATCHES, ATTEMPTS = {}, {}\n".format(BATCHES, ATTEMPTS) + CHILD,
            env={"PYTHONMALLOC": "pymalloc"})
        if "skip" in result:
            self.skipTest(result["skip"])
        # Anything the module keeps per attempt (a list node, a short string)
        # takes 32 bytes of heap or more; a settled interpreter leaves most
        # batches at 0 and none above a few bytes per attempt.
        least = min(result["growth"])
        self.assertLess(least / ATTEMPTS, 8, "the heap grew in every batch of {} failed "
                        "imports, by {} bytes".format(ATTEMPTS, result["growth"]))

if __name__ == "__main__":
    unittest.main()
