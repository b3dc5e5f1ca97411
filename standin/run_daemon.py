"""Play the orvine daemon around the QorDensity policy module.

    python3.9 standin/run_daemon.py [--simulated] [--build-dir DIR]

Imports QorDensity from the build directory, constructs the policy, activates
a handful of stand-in VEs, runs controller steps and shows where each VE
ended up. With --simulated the policy sees a simulated 4-node host whose
node 0 runs hot for a while, so the controller has something to rebalance.
"""

import argparse
import logging
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

GiB_kB = 1024 * 1024


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--simulated", action="store_true",
                        help="run on a simulated 4-node host")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"),
                        help="directory holding the built QorDensity module "
                             "(default: %(default)s)")
    return parser.parse_args(argv)


def import_policy_module(build_dir):
    for path in (HERE, os.path.abspath(build_dir)):
        if path not in sys.path:
            sys.path.insert(0, path)
    import QorDensity
    return QorDensity


def demo_ves(simulated):
    from orvine.ve import VE
    from orvine.ve_type import VE_TYPE_CT, VE_TYPE_SERVICE, VE_TYPE_VM
    own_nodes = [2, 3] if simulated else [0]
    return [
        VE("svc-dns", VE_TYPE_SERVICE, nr_cpus=1, mem_min=GiB_kB // 2),
        VE("web1", VE_TYPE_CT, nr_cpus=2, mem_min=1 * GiB_kB, activity=0.5),
        VE("web2", VE_TYPE_CT, nr_cpus=2, mem_min=1 * GiB_kB, activity=0.5),
        VE("app1", VE_TYPE_VM, nr_cpus=4, mem_min=4 * GiB_kB, activity=0.4),
        VE("cache1", VE_TYPE_CT, nr_cpus=1, mem_min=2 * GiB_kB, activity=0.3),
        VE("batch1", VE_TYPE_VM, nr_cpus=3, mem_min=2 * GiB_kB, activity=0.5),
        # More vCPUs than any node has CPUs: never fits.
        VE("db-huge", VE_TYPE_VM, nr_cpus=32, mem_min=8 * GiB_kB, activity=0.02),
        # Brings its own NUMA configuration: the policy leaves it alone.
        VE("ct-numa", VE_TYPE_CT, nr_cpus=2, mem_min=1 * GiB_kB,
           numa_nodes=own_nodes, activity=0.4),
    ]


def print_nodes(policy):
    print("NUMA nodes:")
    for node in policy._numa_nodes:
        print("  node {}: {} CPUs, {} kB".format(
            node.numa_id, node.get_cpu_num(), node.get_capacity()))


def print_table(policy, ves, title):
    print(title)
    row = "  {:<8} {:<8} {:>5} {:>10} {:>5} {:>9}  {}"
    print(row.format("name", "type", "vcpus", "mem_min kB", "node",
                     "unpinned", "bound to"))
    for ve in ves:
        ref = policy._ves.get(ve.name)
        node = "-" if ref is None or ref.node_id is None else ref.node_id
        unpinned = "yes" if ve.name in policy._unpinned_ves else "no"
        bound = ",".join(str(n) for n in sorted(ve.get_cpus_nodes())) or "-"
        print(row.format(ve.name, ve.VE_TYPE, ve.nr_cpus, ve.mem_min, node,
                         unpinned, bound))


def remembered_nodes(policy):
    return {name: ref.node_id for name, ref in policy._ves.items()}


def run_controllers(policy):
    # As the daemon's load manager does: every registered controller, once.
    for controller in list(policy.controllers):
        controller()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.DEBUG, stream=sys.stdout,
                        format="%(levelname)-7s %(message)s")

    try:
        module = import_policy_module(args.build_dir)
    except Exception as exc:
        print("cannot import QorDensity from {}: {}".format(args.build_dir, exc),
              file=sys.stderr)
        return 1

    machine = None
    if args.simulated:
        from orvine.simulated import SimulatedMachine
        machine = SimulatedMachine()
        # The module looks these up at each use, its own attributes first.
        module.Host = machine.host_class
        module.open = machine.open
        print("SIMULATED host: {} NUMA nodes with scripted load, not this "
              "machine".format(len(machine.nodes_ids)))

    try:
        policy = module.QorDensity()
    except Exception as exc:
        message = str(exc) or type(exc).__name__
        print("cannot construct the policy: {}".format(message),
              file=sys.stderr)
        return 1

    print_nodes(policy)
    ves = demo_ves(args.simulated)
    for ve in ves:
        ve.start()
        policy.ve_activated(ve)
    print_table(policy, ves, "After activation:")

    if machine is None:
        for step in range(1, 4):
            time.sleep(0.2)  # let this host's CPU counters move a little
            print("controller step {}".format(step))
            run_controllers(policy)
    else:
        for step in range(1, len(machine.script) + 2):
            machine.step()
            loads = "  ".join(
                "node{} {:5.1f}".format(n, (machine.busy_fraction(n)
                                            + machine.mem_used(n) / machine.memtotal)
                                        / 2 * 100)
                for n in machine.nodes_ids)
            print("controller step {} (simulated load: {})".format(step, loads))
            before = remembered_nodes(policy)
            run_controllers(policy)
            for name, node in remembered_nodes(policy).items():
                if before.get(name) != node:
                    print("  moved {}: node {} -> node {}".format(
                        name, before.get(name), node))
    print_table(policy, ves, "After the controller steps:")
    return 0


if __name__ == "__main__":
    sys.exit(main())
