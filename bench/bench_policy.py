"""Cost of the policy's operations on a fake daemon that costs next to nothing.

    python3.9 bench/bench_policy.py [--build-dir DIR] [--python]
        [--mode wall|callgrind] [--sizes 2x8x10,8x32x1000] [--ops balanced,...]
    python3.9 bench/bench_policy.py --smoke [--build-dir DIR]
    python3.9 bench/bench_policy.py --readme [--build-dir DIR] [--baseline FILE]

wall: microseconds per call, the median of several batches after a warm-up.
callgrind: instructions per call under valgrind's callgrind, the difference
between an interval of 2N calls and one of N calls after the same set-up.
--python runs bench/python_policy.py, the same logic as plain Python, in
place of the built module. --smoke runs the smallest host, a few calls, for
both. --readme runs both modes for both and prints bench/README.md's table.
Each size NxCxV is N nodes of C CPUs and V VEs; bench/README.md tells what
each operation measures. Every operation is checked once, before it is
measured, to do what its row says; a failed check stops the run.
"""

import argparse
import functools
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
STANDIN = os.path.join(REPO, "standin")
sys.path[:0] = [BENCH, STANDIN]

import fake_daemon as fd  # noqa: E402  (needs the stand-in daemon on the path)

# Growth in each dimension around 8 nodes x 32 CPUs x 1,000 VEs, and the smallest host.
SIZES = ["2x8x10", "8x32x10", "8x32x100", "8x32x1000", "8x8x1000", "2x32x1000", "32x32x1000"]
SMOKE_SIZES = ["2x8x10"]
# The callgrind run's fixed seeds: the same shuffles, dict and set orders in every run.
HASH_SEED = "0"
RANDOM_SEED = 20261231
# A cheap C function that nothing but the benchmark calls: callgrind dumps its
# counters before each call, which separates the measured intervals.
MARKER = "os_getppid"
# Every interval covers whole cycles of the fake host's snapshots (4 CPU
# snapshots; 2 memory snapshots on the host where nodes 0 and 1 take turns).
CYCLE = 4


class BenchError(Exception):
    pass


def require(condition, message):
    if not condition:
        raise BenchError(message)


# ---------------------------------------------------------------- operations

class Operation:
    """One row of the table: the scenario it runs on, the callable it
    measures, the check it passes first, and its callgrind call count."""

    def __init__(self, key, label, kind, make, check, calls):
        self.key, self.label, self.kind = key, label, kind
        self.make, self.check, self.calls = make, check, calls


def recording(scenario, run):
    """run() with a recording logger on the policy; the logger."""
    logger = fd.RecordingLogger()
    scenario.policy.logger = logger
    try:
        run()
    finally:
        scenario.policy.logger = fd.QUIET
    return logger


def one_call(scenario, fn):
    scenario.advance()
    return fn()


TRY_UNPINNED = "Try to pin %r (from unpinned) on rebalance."
TRY_BUSIEST = "Try to pin %r (from busiest) on rebalance."
TOO_FAT = "VE %r is too fat. Skip cpu pinning."
CPU_PIN = "Cpu pin %r to node %r"
START = "Start rebalancing VEs among NUMA-nodes"


def make_controller(scenario):
    return scenario.policy.controller


def check_balanced(scenario, fn):
    before = scenario.nodes_of_ves()
    log = recording(scenario, lambda: require(one_call(scenario, fn) == 10,
                                                  "the controller did not return 10"))
    require(log.records == [], "a balanced step logged {}".format(log.formats()))
    require(scenario.policy._host_in_balance is True, "the host is not balanced")
    require(scenario.nodes_of_ves() == before, "a balanced step moved a VE")


def check_nothing_fits(scenario, fn):
    before, unpinned = scenario.nodes_of_ves(), set(scenario.policy._unpinned_ves)
    on_busiest = scenario.counts[0]
    steady = [TRY_UNPINNED, TOO_FAT] * len(scenario.unpinned) + [TRY_BUSIEST, TOO_FAT] * on_busiest
    for step, expected in enumerate(([START] + steady, steady), 1):
        log = recording(scenario, lambda: require(one_call(scenario, fn) == 10,
                                                      "the controller did not return 10"))
        require(log.formats() == expected,
                "step {} where nothing fits logged {} messages, not {}: {}".format(
                    step, len(log.records), len(expected), log.formats()[:6]))
    require(scenario.nodes_of_ves() == before, "a VE moved where nothing fits")
    require(scenario.policy._unpinned_ves == unpinned, "the unpinned set changed")


def check_binds_one(scenario, fn):
    before = scenario.nodes_of_ves()
    tries = [TRY_UNPINNED, TOO_FAT] * len(scenario.unpinned)
    for step, expected in enumerate(([START] + tries + [TRY_BUSIEST, CPU_PIN],
                                     tries + [TRY_BUSIEST, CPU_PIN]), 1):
        # The memory snapshot of this step: nodes 0 and 1 take turns as the busiest.
        busiest = scenario.tick % len(scenario.numa_stats)
        freest = 1 - busiest
        nodes = scenario.nodes_of_ves()
        log = recording(scenario, lambda: require(one_call(scenario, fn) == 10,
                                                      "the controller did not return 10"))
        require(log.formats() == expected,
                "step {} that binds logged {}".format(step, log.formats()[-4:]))
        moved = {name: (node, scenario.policy._ves[name].node_id) for name, node in nodes.items()
                 if scenario.policy._ves[name].node_id != node}
        require(list(moved.values()) == [(busiest, freest)],
                "step {} moved {}, not one VE from node {} to node {}".format(
                    step, moved, busiest, freest))
    after = scenario.nodes_of_ves()
    require(sorted(after.values(), key=str) == sorted(before.values(), key=str),
            "two steps that bind did not bring the node counts back")


def check_numa_usage(scenario, fn):
    usage = one_call(scenario, fn)
    require(isinstance(usage, list) and len(usage) == scenario.size.nodes,
            "get_numa_usage gave {!r}".format(usage)[:200])
    keys = ["node_id", "capacity", "load", "free_memory", "ve_mem_min"]
    for node, record in enumerate(usage):
        require(list(record) == keys, "a usage record has the keys {}".format(list(record)))
        require(record["node_id"] == node, "usage records out of node order")
        require(record["ve_mem_min"] == scenario.counts[node] * fd.MEM_MIN,
                "node {} reserves {}".format(node, record["ve_mem_min"]))
        require(44.0 <= record["load"] <= 56.0, "node {} load {}".format(node, record["load"]))


def make_activate(scenario):
    policy = scenario.policy
    probe = fd.VE("probe", 2, fd.MEM_MIN)
    scenario.probe = probe
    activated, deactivated = policy.ve_activated, policy.ve_deactivated

    def activate_and_deactivate():
        probe._nodes = fd.NOT_BOUND  # the daemon forgets the last run's binding
        activated(probe)
        deactivated(probe)
    return activate_and_deactivate


def check_activate(scenario, fn):
    size, unpinned = len(scenario.policy._ves), set(scenario.policy._unpinned_ves)
    log = recording(scenario, lambda: one_call(scenario, fn))
    freest = scenario.size.nodes - 1
    require(log.records == [("debug", "Try to pin %r on %r.", ("probe", "activate")),
                            ("debug", CPU_PIN, ("probe", freest))],
            "the activation logged {}".format(log.records))
    require(scenario.probe._nodes == [freest], "the probe was not bound to the freest node")
    require(len(scenario.policy._ves) == size and "probe" not in scenario.policy._ves,
            "the deactivation left the table changed")
    require(scenario.policy._unpinned_ves == unpinned, "the unpinned set changed")


def make_config_updated(scenario):
    return functools.partial(scenario.policy.ve_config_updated, scenario.placed[0])


def check_config_updated(scenario, fn):
    before = scenario.nodes_of_ves()
    log = recording(scenario, lambda: require(one_call(scenario, fn) is None,
                                                  "ve_config_updated returned a value"))
    require(log.records == [], "the configuration update logged {}".format(log.formats()))
    require(scenario.nodes_of_ves() == before, "the configuration update moved a VE")


def make_loop(scenario):
    def nothing():
        return None
    return nothing


def check_loop(scenario, fn):
    require(one_call(scenario, fn) is None, "the empty operation returned a value")


OPERATIONS = [
    Operation("balanced", "controller, balanced", "balanced",
              make_controller, check_balanced, 4),
    Operation("nothing_fits", "controller, unbalanced, nothing fits", "full",
              make_controller, check_nothing_fits, 4),
    Operation("binds_one", "controller, unbalanced, binds one VE", "swing",
              make_controller, check_binds_one, 4),
    Operation("numa_usage", "get_numa_usage", "balanced",
              lambda scenario: scenario.policy.get_numa_usage, check_numa_usage, 4),
    Operation("activate", "ve_activated (placed) + ve_deactivated", "balanced",
              make_activate, check_activate, 4),
    Operation("config_updated", "ve_config_updated (placed VE)", "balanced",
              make_config_updated, check_config_updated, 20),
    Operation("loop", "bench loop alone (empty Python function)", "balanced",
              make_loop, check_loop, 20),
]
BY_KEY = {op.key: op for op in OPERATIONS}


# ---------------------------------------------------------------- one process: one size

def run_calls(fn, plan, now):
    for cpu_stats, numa_stats in plan:
        now.cpu_stats = cpu_stats
        now.numa_stats = numa_stats
        fn()


def load_policy_module(args):
    if args.python:
        import python_policy as module
    else:
        sys.path.insert(0, os.path.abspath(args.build_dir))
        import QorDensity as module
        require(os.path.dirname(os.path.abspath(module.__file__)) == os.path.abspath(args.build_dir),
                "QorDensity was imported from {}, not from the build directory".format(module.__file__))
    return module


def child(args):
    import random
    random.seed(RANDOM_SEED)
    module = load_policy_module(args)
    fd.install_base_policies()
    size = fd.Size.parse(args.sizes[0])
    ops = [BY_KEY[key] for key in args.ops]
    cpu_stats = fd.cpu_snapshots(size.nodes, size.cpus_per_node)
    scenarios = {}
    for op in ops:
        if op.kind not in scenarios:
            scenarios[op.kind] = fd.Scenario(module, size, op.kind, cpu_stats)
    made = []
    for op in ops:
        scenario = scenarios[op.kind]
        fn = op.make(scenario)
        op.check(scenario, fn)
        made.append((op, scenario, fn))

    gc.collect()
    gc.disable()
    results = {}
    if args.mode == "callgrind":
        marker = os.getppid
        for op, scenario, fn in made:
            calls = args.calls or op.calls
            require(calls % CYCLE == 0 and CYCLE % len(scenario.cpu_stats) == 0
                    and CYCLE % len(scenario.numa_stats) == 0,
                    "{}: an interval of {} calls is not whole snapshot cycles".format(op.key, calls))
            run_calls(fn, scenario.schedule(calls), scenario.now)  # warm-up
            first, second = scenario.schedule(calls), scenario.schedule(2 * calls)
            marker()
            run_calls(fn, first, scenario.now)
            marker()
            run_calls(fn, second, scenario.now)
            marker()
            results[op.key] = {"calls": calls}
    else:
        smoke = args.smoke
        for op, scenario, fn in made:
            results[op.key] = time_operation(fn, scenario, smoke)
    gc.enable()
    print(json.dumps({"size": str(size), "results": results}))


def time_batch(fn, scenario, calls):
    plan = scenario.schedule(calls)
    start = time.perf_counter()
    run_calls(fn, plan, scenario.now)
    return time.perf_counter() - start


def time_operation(fn, scenario, smoke):
    """Microseconds per call: the median of several batches after a warm-up.
    Every batch covers whole cycles of the fake host's snapshots."""
    if smoke:
        time_batch(fn, scenario, CYCLE)
        return statistics.median(time_batch(fn, scenario, CYCLE) / CYCLE for _ in range(3)) * 1e6
    warm_until = time.perf_counter() + 0.1
    while time.perf_counter() < warm_until:
        time_batch(fn, scenario, CYCLE)
    calls = CYCLE
    while time_batch(fn, scenario, calls) < 0.02:
        calls *= 2
    return statistics.median(time_batch(fn, scenario, calls) / calls for _ in range(7)) * 1e6


# ---------------------------------------------------------------- the driver

def child_command(args, size, mode, python):
    command = [sys.executable, os.path.abspath(__file__), "--child", "--mode", mode,
               "--sizes", size, "--ops", ",".join(args.ops),
               "--build-dir", os.path.abspath(args.build_dir)]
    if python:
        command.append("--python")
    if args.smoke:
        command.append("--smoke")
    if args.calls:
        command += ["--calls", str(args.calls)]
    return command


def child_env():
    # The same few variables whoever runs the bench: the interpreter copies its
    # environment into os.environ, and a different heap before the set-up
    # moves the instruction counts a little.
    return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
            "PYTHONHASHSEED": HASH_SEED, "PYTHONDONTWRITEBYTECODE": "1"}


def run_child(command, what):
    done = subprocess.run(command, env=child_env(), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if done.returncode != 0:
        raise BenchError("{} failed (exit {}):\n{}".format(what, done.returncode, done.stderr[-4000:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


def summary_of(path):
    with open(path) as dump:
        for line in dump:
            if line.startswith("summary:"):
                return int(line.split()[1])
    raise BenchError("no summary line in " + path)


def run_callgrind(args, size, python, keep):
    """Instructions per call of each operation at one size."""
    what = "{} callgrind {}".format("python" if python else "module", size)
    work = tempfile.mkdtemp(prefix="bench-cg-")
    try:
        out = os.path.join(work, "cg.out")
        valgrind = [args.valgrind, "--tool=callgrind", "--dump-before=" + MARKER,
                    "--callgrind-out-file=" + out]
        if keep:
            # One entry per function, however deep it recurses: readable inclusive costs.
            valgrind += ["--separate-recs=1"]
        else:
            valgrind += ["--dump-line=no", "--dump-instr=no"]
        report = run_child(valgrind + child_command(args, size, "callgrind", python), what)
        results = {}
        for index, key in enumerate(args.ops):
            calls = report["results"][key]["calls"]
            first = summary_of("{}.{}".format(out, 3 * index + 2))
            second = summary_of("{}.{}".format(out, 3 * index + 3))
            require(second > first, "{}: {} gave {} then {} instructions".format(
                what, key, first, second))
            results[key] = (second - first) / calls
        require(not os.path.exists("{}.{}".format(out, 3 * len(args.ops) + 1)),
                "{}: more intervals than operations: {} is called elsewhere".format(what, MARKER))
        if keep:
            with open(os.path.join(work, "intervals.txt"), "w") as index:
                for number, key in enumerate(args.ops):
                    calls = report["results"][key]["calls"]
                    index.write("cg.out.{}: {} calls of {}\ncg.out.{}: {} calls of {}\n".format(
                        3 * number + 2, calls, key, 3 * number + 3, 2 * calls, key))
            target = os.path.join(keep, "{}-{}".format("python" if python else "module", size))
            shutil.rmtree(target, ignore_errors=True)
            shutil.copytree(work, target)
        return {"size": size, "results": results}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def variant_name(python):
    return "python" if python else "module"


def run_mode(args, mode, variants):
    """{variant: {size: report}} for each variant (python or not) over args.sizes."""
    jobs = [(python, size) for python in variants for size in args.sizes]
    if mode == "wall":
        # One after another: parallel runs would disturb each other's times.
        reports = [run_child(child_command(args, size, mode, python),
                             "{} wall {}".format(variant_name(python), size))
                   for python, size in jobs]
    else:
        found = shutil.which(args.valgrind)
        require(found is not None, "valgrind not found: " + args.valgrind)
        args.valgrind = os.path.abspath(found)
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            reports = list(pool.map(lambda job: run_callgrind(args, job[1], job[0], args.keep_dumps),
                                    jobs))
    figures = {}
    for (python, size), report in zip(jobs, reports):
        figures.setdefault(variant_name(python), {})[size] = report
    return figures


def print_plain(args, mode, python, reports):
    unit = "us/call" if mode == "wall" else "instr/call"
    print("{} on the fake daemon, {} ({}):".format(
        "plain Python (bench/python_policy.py)" if python else "QorDensity from " + args.build_dir,
        unit, mode))
    print("  {:<44} {:>11} {:>14}".format("operation", "size", unit))
    for key in args.ops:
        for size in args.sizes:
            value = reports[size]["results"][key]
            text = "{:.2f}".format(value) if mode == "wall" else "{:.0f}".format(value)
            print("  {:<44} {:>11} {:>14}".format(BY_KEY[key].label, size, text))
    sys.stdout.flush()


def readme_table(args, figures, baseline):
    """The Markdown table of bench/README.md: before (today's figures, or the
    baseline's), plain Python, and after (this run's, when a baseline is given)."""
    before = baseline if baseline is not None else figures
    rows = ["| operation | size | before µs | before instr/call | plain Python µs "
            "| plain Python instr/call | before ÷ plain Python (instr) | after µs "
            "| after instr/call | after ÷ before (instr) |",
            "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|"]

    def get(source, variant, mode, size, key):
        try:
            return source[variant][mode][size]["results"][key]
        except (KeyError, TypeError):
            return None

    def fmt(value, digits):
        return "" if value is None else "{:,.{}f}".format(value, digits)

    for key in args.ops:
        for size in args.sizes:
            b_us = get(before, "module", "wall", size, key)
            b_in = get(before, "module", "callgrind", size, key)
            p_us = get(figures, "python", "wall", size, key)
            p_in = get(figures, "python", "callgrind", size, key)
            a_us = get(figures, "module", "wall", size, key) if baseline is not None else None
            a_in = get(figures, "module", "callgrind", size, key) if baseline is not None else None
            ratio_p = b_in / p_in if b_in and p_in else None
            ratio_a = a_in / b_in if a_in and b_in else None
            rows.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                BY_KEY[key].label, size, fmt(b_us, 1), fmt(b_in, 0), fmt(p_us, 1), fmt(p_in, 0),
                fmt(ratio_p, 2), fmt(a_us, 1), fmt(a_in, 0), fmt(ratio_a, 2)))
    return "\n".join(rows)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"),
                        help="directory of the built QorDensity module (default: %(default)s)")
    parser.add_argument("--python", action="store_true",
                        help="run the plain-Python policy bench/python_policy.py instead")
    parser.add_argument("--mode", choices=("wall", "callgrind"), default="wall")
    parser.add_argument("--sizes", help="comma-separated NxCxV (default: {})".format(",".join(SIZES)))
    parser.add_argument("--ops", help="comma-separated, of: " + ",".join(BY_KEY))
    parser.add_argument("--smoke", action="store_true",
                        help="the smallest host, a few calls, module and plain Python")
    parser.add_argument("--readme", action="store_true",
                        help="both modes, module and plain Python: print the README's table")
    parser.add_argument("--baseline", metavar="FILE",
                        help="with --readme: the before figures from a --save file; "
                             "this run's module figures go in the after columns")
    parser.add_argument("--save", metavar="FILE", help="write every figure of the run as JSON")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                        help="parallel callgrind runs (default: %(default)s)")
    parser.add_argument("--valgrind", default="valgrind")
    parser.add_argument("--keep-dumps", metavar="DIR",
                        help="keep callgrind's dumps (with line data) under DIR, for callgrind_annotate")
    parser.add_argument("--calls", type=int, metavar="N",
                        help="callgrind: N calls in the first interval, 2N in the second, for every "
                             "operation (a multiple of 4; by default 4, or 20 for the cheap ones)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.sizes = args.sizes.split(",") if args.sizes else list(SMOKE_SIZES if args.smoke else SIZES)
    chosen = args.ops.split(",") if args.ops else list(BY_KEY)
    for key in chosen:
        if key not in BY_KEY:
            parser.error("unknown operation {!r}".format(key))
    args.ops = [key for key in BY_KEY if key in chosen]  # always in the table's order
    if args.calls is not None and (args.calls <= 0 or args.calls % CYCLE):
        parser.error("--calls must be a positive multiple of {}".format(CYCLE))
    if args.child:
        return args
    for size in args.sizes:
        try:
            fd.Size.parse(size)
        except ValueError as exc:
            parser.error(str(exc))
    if args.baseline and not args.readme:
        parser.error("--baseline goes with --readme")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.child:
        child(args)
        return 0
    started = time.time()
    try:
        if args.readme:
            runs = [("wall", (False, True)), ("callgrind", (False, True))]
        else:
            runs = [(args.mode, (False, True) if args.smoke else (args.python,))]
        figures = {}
        for mode, variants in runs:
            for variant, reports in run_mode(args, mode, variants).items():
                figures.setdefault(variant, {})[mode] = reports
                if not args.readme:
                    print_plain(args, mode, variant == "python", reports)
        if args.readme:
            baseline = None
            if args.baseline:
                with open(args.baseline) as saved:
                    baseline = json.load(saved)
            print(readme_table(args, figures, baseline))
    except BenchError as exc:
        print("bench failed: {}".format(exc), file=sys.stderr)
        return 1
    if args.save:
        figures["meta"] = {"date": time.strftime("%Y-%m-%d"), "python": sys.version.split()[0],
                           "build_dir": args.build_dir, "sizes": args.sizes, "ops": args.ops}
        with open(args.save, "w") as saved:
            json.dump(figures, saved, indent=1, sort_keys=True)
    print("ran in {:.1f} s".format(time.time() - started), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
