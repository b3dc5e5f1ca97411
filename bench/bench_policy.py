"""Speed and memory of the policy's entry points on a large simulated host.

Usage: python3.9 bench/bench_policy.py [--build-dir DIR] [--nodes N] [--ves M]

Prints the time per call of each entry point and the memory one managed VE
costs. The host and VE objects are minimal Python objects, so the figures
are mostly the module's own work plus the unavoidable calls into them.
"""

import argparse
import gc
import io
import os
import sys
import timeit
import tracemalloc

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Config:
    limit = 4


class VE:
    config = Config()
    VE_TYPE = "CT"

    def __init__(self, name, nr_cpus, mem_min):
        self.name, self.nr_cpus, self.mem_min = name, nr_cpus, mem_min
        self.nodes = []

    def get_rss(self):
        return 0

    def numa_enforce_settings(self):
        pass

    def numa_configured(self):
        return False

    def set_node_list(self, nodes):
        self.nodes = nodes

    def set_cpus_by_nodes(self, nodes):
        self.nodes = nodes

    def get_cpus_nodes(self):
        return self.nodes

    def reset_numa_settings(self):
        pass


def make_host(nodes, cpus_per_node):
    cpus = {n: list(range(n * cpus_per_node, (n + 1) * cpus_per_node))
            for n in range(nodes)}
    tick = [0]

    class Numa:
        nodes_ids = list(cpus)

    class Host:
        numa = Numa()

        def get_numa_stats(self):
            # Node 0 runs hot so that every controller step rebalances.
            return {n: {"memtotal": 1 << 24, "memavailable": (1 << 23) >> (n == 0),
                        "memfree": 1 << 22} for n in cpus}

        def get_cpu_stats(self):
            tick[0] += 1
            t = tick[0]
            return {cpu: {"user": (90 if n == 0 else 10) * t, "system": t,
                          "cpuidle": (90 if n else 10) * t}
                    for n, node_cpus in cpus.items() for cpu in node_cpus}

    def open_cpulist(path):
        node = int(path.split("/node")[-1].split("/")[0])
        return io.StringIO(",".join(map(str, cpus[node])) + "\n")

    return Host, open_cpulist


def per_call(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=5)) / number * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--nodes", type=int, default=8)
    parser.add_argument("--ves", type=int, default=400)
    args = parser.parse_args()
    sys.path[:0] = [os.path.abspath(args.build_dir), os.path.join(REPO, "standin")]
    import logging
    logging.disable(logging.CRITICAL)
    import QorDensity as QD

    QD.Host, QD.open = make_host(args.nodes, 16)
    policy = QD.QorDensity()
    ves = [VE("ve%d" % i, 1 + i % 4, 1000 + i) for i in range(args.ves)]
    for ve in ves:
        policy.ve_activated(ve)
    probe = VE("probe", 2, 1000)

    def activate_deactivate():
        policy.ve_activated(probe)
        policy.ve_deactivated(probe)

    print("host: %d nodes of 16 CPUs, %d VEs" % (args.nodes, args.ves))
    rows = [
        ("construct the policy", lambda: QD.QorDensity(), 200),
        ("controller step", policy.controller, 2000),
        ("get_numa_usage", policy.get_numa_usage, 2000),
        ("ve_config_updated (placed VE)", lambda: policy.ve_config_updated(ves[0]), 5000),
        ("ve_activated + ve_deactivated", activate_deactivate, 2000),
    ]
    for label, stmt, number in rows:
        print("%-32s %10.2f us/call" % (label, per_call(stmt, number)))

    gc.collect()
    tracemalloc.start()
    extra = [VE("m%d" % i, 1, 1) for i in range(1000)]
    before = tracemalloc.take_snapshot()
    for ve in extra:
        policy.ve_activated(ve)
    gc.collect()
    after = tracemalloc.take_snapshot()
    grown = sum(s.size_diff for s in after.compare_to(before, "filename"))
    print("%-32s %10.1f bytes" % ("memory per managed VE", grown / len(extra)))


if __name__ == "__main__":
    main()
