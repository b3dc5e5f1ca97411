"""The daemon exits while some of its threads are inside the policy.

At interpreter exit CPython ends every daemon thread that asks for the GIL
back by unwinding its stack (pthread_exit). Each child interpreter here
parks daemon threads in daemon calls that release the GIL (a loop of short
sleeps) inside different entry points of a policy, some with the policy's
lock held, some inside a `with` of the module, then lets its main thread
return. The unwind then runs through the module's frames; the child must
still end normally. A crash is likely but not certain in any single child,
so many children run, several at a time.

Under a memory checker set QORDENSITY_SLOW_RUN=1: a few children run instead.
"""

import concurrent.futures
import unittest

from tests import support

# The child: one policy per parked thread, so that no thread waits for
# another's lock. Each thread names the daemon call it parks in (`park_at`);
# the fakes park when they are that call.
CHILD = r"""
import io
import sys
import threading
import time

import QorDensity as QD
from orvine.ve_type import VE_TYPE_CT
from qorpolicies.QorKSMAdvisorPolicy import QorKSMAdvisorPolicy

NODES = {0: [0, 1], 1: [2, 3]}
plan = threading.local()
parked = threading.Semaphore(0)


def park_here(site):
    if getattr(plan, "park_at", None) != site:
        return
    parked.release()
    while True:
        time.sleep(0.001)  # gives the GIL up and asks for it back, over and over


class Host:
    class numa:
        nodes_ids = list(NODES)

    def get_numa_stats(self):
        return {n: {"memtotal": 1000, "memavailable": 900, "memfree": 900} for n in NODES}

    def get_cpu_stats(self):
        park_here("get_cpu_stats")
        if getattr(plan, "park_at", None) == "lock_exit":
            raise RuntimeError("no CPU figures")
        return {c: {"cpuuser": 1, "cpuidle": 1} for cpus in NODES.values() for c in cpus}


class CpuList(io.StringIO):
    def read(self):
        park_here("cpulist_read")
        return super().read()


def open_cpulist(path):
    node = int(path.rsplit("node", 1)[1].split("/")[0])
    return CpuList(",".join(map(str, NODES[node])) + "\n")


class Logger:
    def debug(self, *args):
        park_here("logger_debug")

    warning = debug


class ExitParkingLock:
    # The policy's lock, parking in __exit__ while the body's error is pending.
    def __init__(self):
        self._lock = threading.Lock()

    def __enter__(self):
        return self._lock.__enter__()

    def __exit__(self, exc_type, exc_value, traceback):
        if exc_type is not None:
            park_here("lock_exit")
        return self._lock.__exit__(exc_type, exc_value, traceback)


class Config:
    limit = 0


class VE:
    config = Config()
    mem_min = 10
    nr_cpus = 1

    def __init__(self, name):
        self.name = name
        self.nodes = []

    @property
    def VE_TYPE(self):
        park_here("VE_TYPE")
        return VE_TYPE_CT

    def numa_enforce_settings(self):
        park_here("numa_enforce_settings")

    def get_rss(self):
        park_here("get_rss")
        return 10

    def numa_configured(self):
        return False

    def set_node_list(self, nodes):
        self.nodes = nodes

    def set_cpus_by_nodes(self, nodes):
        self.nodes = nodes

    def get_cpus_nodes(self):
        return list(self.nodes)

    def reset_numa_settings(self):
        pass


def parking_base(name):
    original = getattr(QorKSMAdvisorPolicy, name)

    def handler(self, ve):
        park_here("base_" + name)
        return original(self, ve)
    return handler


for handler in ("ve_activated", "ve_deactivated", "ve_config_updated"):
    setattr(QorKSMAdvisorPolicy, handler, parking_base(handler))
QD.Host = Host
QD.open = open_cpulist


def active_policy():
    policy = QD.QorDensity()
    policy.logger = Logger()
    ve = VE("web")
    policy.ve_activated(ve)
    return policy, ve


def in_constructor():
    yield
    QD.QorDensity()


def in_ve_activated():
    policy = QD.QorDensity()
    policy.logger = Logger()
    yield
    policy.ve_activated(VE("web"))


def in_ve_deactivated():
    policy, ve = active_policy()
    yield
    policy.ve_deactivated(ve)


def in_ve_config_updated():
    policy, ve = active_policy()
    yield
    policy.ve_config_updated(ve)


def in_controller():
    policy, ve = active_policy()
    yield
    policy.controller()


def in_failing_controller():
    policy, ve = active_policy()
    policy._ves_lock = ExitParkingLock()
    yield
    policy.controller()


def in_ve_ref():
    policy, ve = active_policy()
    ref = policy.VERef(ve)
    yield
    ref.get_mem_rss()


# (entry point, the daemon call it parks in): lock held, inside the file's
# `with`, before and after the lock, in the lock's __exit__ on an error.
PARKINGS = [
    (in_ve_activated, "numa_enforce_settings"),  # in the VE record's constructor, lock held
    (in_ve_activated, "logger_debug"),           # in the placement attempt, lock held
    (in_ve_activated, "base_ve_activated"),      # in the base handler, before the lock
    (in_controller, "get_cpu_stats"),            # in a node's measurement, lock held
    (in_failing_controller, "lock_exit"),        # in the lock's __exit__, error pending
    (in_ve_config_updated, "numa_enforce_settings"),  # between base handler and lock
    (in_ve_config_updated, "base_ve_config_updated"),
    (in_ve_deactivated, "VE_TYPE"),              # a VE read before the lock
    (in_ve_deactivated, "base_ve_deactivated"),  # in the base handler, after the lock
    (in_constructor, "cpulist_read"),            # inside the `with` of the cpulist file
    (in_ve_ref, "get_rss"),                      # a VE record's method
]


failures = []


def run(entry, site):
    try:
        steps = entry()
        next(steps)  # set up without parking
        plan.park_at = site
        for _ in steps:
            pass
        failures.append("returned instead of parking: {} {}".format(entry.__name__, site))
    except BaseException as error:
        failures.append("{} {}: {!r}".format(entry.__name__, site, error))
    parked.release()


for entry, site in PARKINGS:
    threading.Thread(target=run, args=(entry, site), daemon=True).start()
for _ in PARKINGS:
    if not parked.acquire(timeout=PARK_TIMEOUT):
        sys.exit("a thread neither parked nor failed")
if failures:
    sys.exit("\n".join(failures))
time.sleep(0.2)
print("all parked")
"""

FATAL_SIGNS = ("Fatal Python error", "FATAL: exception not rethrown", "terminate called")


class ShutdownTest(unittest.TestCase):
    maxDiff = None

    def test_exit_with_daemon_threads_inside_the_policy(self):
        children = support.repeats(30, 3)
        code = "PARK_TIMEOUT = {}\n".format(support.repeats(30, 300)) + CHILD
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            runs = list(pool.map(lambda _: support.run_child(code), range(children)))
        # (status, stderr) of every child that did not end normally.
        failures = [(run.returncode, run.stderr) for run in runs
                    if run.returncode != 0 or any(sign in run.stderr for sign in FATAL_SIGNS)
                    or run.stdout != "all parked\n"]
        self.assertEqual(failures, [], "{} of {} children failed".format(len(failures), children))

if __name__ == "__main__":
    unittest.main()
