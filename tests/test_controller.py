"""The rebalancing controller: one step per call under the policy's lock,
the balance test, the unpinned and busiest passes, and what a failing step
leaves behind; and all entry points driven from several threads at once."""

import contextlib
import operator
import threading
import unittest
from unittest import mock

from tests import fakes, support

QD = support.import_module()
REAL_LOCK = QD.Lock

START = "Start rebalancing VEs among NUMA-nodes"
STOP = "Stop rebalancing VEs"
FROM_UNPINNED = "Try to pin %r (from unpinned) on rebalance."
FROM_BUSIEST = "Try to pin %r (from busiest) on rebalance."
CPU_PIN = "Cpu pin %r to node %r"
TOO_FAT = "VE %r is too fat. Skip cpu pinning."


class Boom(Exception):
    pass


def avail_for(load, memtotal=1000):
    """memavailable that gives a node the load (in points) while its CPUs idle."""
    return memtotal - memtotal * load / 50


class ControllerTestCase(unittest.TestCase):
    """Builds a policy on fake nodes. Loads come from memory alone: counters
    never move, so every CPU busy fraction stays 0.0."""

    def setUp(self):
        self.stack = contextlib.ExitStack()
        self.addCleanup(self.stack.close)

    def make(self, nodes=None, watched=(), order=sorted, **overrides):
        """A new policy on new fakes. nodes: {node id: (load, memtotal)} in
        host order; order: what every shuffle makes of a list."""
        self.stack.close()
        self.fx = fakes.Fakes()
        self.fx.shuffle.order = order
        self.log = self.fx.log
        nodes = nodes or {0: (0, 1000), 1: (30, 1000)}
        cpu = 0
        for node_id, (load, memtotal) in nodes.items():
            self.fx.node(node_id, cpus=[cpu, cpu + 1], memtotal=memtotal,
                         memavailable=avail_for(load, memtotal))
            cpu += 2
        self.stack.enter_context(self.fx.install(QD, **overrides))
        cls = fakes.traced_policy_class(QD, self.log, watched) if watched else QD.QorDensity
        self.policy = cls()
        self.lock = self.policy._ves_lock
        self.log.clear()
        return self.policy

    def set_load(self, node_id, load):
        self.fx.host.mem[node_id]["memavailable"] = avail_for(load, self.fx.host.mem[node_id]["memtotal"])

    def adopt(self, name, node_id, **kwargs):
        """A VE that the daemon reports bound to node_id: remembered there."""
        ve = self.fx.ve(name, cpus_nodes=[node_id], **kwargs)
        self.policy.ve_activated(ve)
        return ve

    def unpinned(self, name, **kwargs):
        """A VE in the unpinned set, without node, that may be bound now."""
        ve = self.fx.ve(name, numa_configured=True, **kwargs)
        self.policy.ve_activated(ve)
        ve.numa_configured = False
        return ve

    def step(self):
        self.log.clear()
        result = self.policy.controller()
        self.assertIs(type(result), int)
        self.assertEqual(result, 10)
        self.assertFalse(self.lock.locked())
        return result

    def messages(self):
        return [e[1:] for e in self.log.only("debug")]

    def shuffled(self):
        return [e[2][0] for e in self.log.select("call", "shuffle")]


class ControllerLockTest(ControllerTestCase):
    def test_the_step_runs_with_the_lock_held(self):
        policy = self.make(watched=("_ves_lock", "_controller"))
        result = object()

        def step():
            self.log.add("step", self.lock.locked())
            return result
        policy._controller = step
        self.log.clear()
        self.assertIs(policy.controller(), result)
        self.assertEqual(self.log, [("self", "_ves_lock"), ("enter",), ("self", "_controller"),
                                    ("step", True), ("exit", None)])

    def test_a_failing_step_leaves_its_state_and_a_free_lock(self):
        boom = Boom()

        def measurement(policy):
            self.fx.host.fail["get_cpu_stats"] = [boom]

        def start_message(policy):
            self.fx.logger.fail[START] = [boom]

        def stop_message(policy):
            self.ve_u.nr_cpus = 9
            self.step()  # unbalanced, nothing fits: the flag goes down
            self.ve_u.nr_cpus = 1
            self.set_load(1, 0)
            self.fx.logger.fail[STOP] = [boom]

        def first_fit(policy):
            self.ve_u.fake.fail["set_cpus_by_nodes"] = [boom]

        # (label, arm, flag afterwards, messages of the failing step, first
        #  message of the next step)
        cases = [
            ("measurement", measurement, True, [], (START,)),
            ("start message", start_message, True, [(START,)], (START,)),
            ("stop message", stop_message, False, [(STOP,)], (STOP,)),
            ("first fit", first_fit, False,
             [(START,), (FROM_UNPINNED, "u"), (CPU_PIN, "u", 0)], (FROM_UNPINNED, "u")),
        ]
        for label, arm, flag, messages, next_message in cases:
            with self.subTest(label):
                policy = self.make()
                self.ve_u = self.unpinned("u")
                arm(policy)
                self.log.clear()
                with self.assertRaises(Boom) as cm:
                    policy.controller()
                self.assertIs(cm.exception, boom)
                self.assertEqual(self.log.only("exit"), [("exit", Boom)])
                self.assertFalse(self.lock.locked())
                self.assertIs(policy._host_in_balance, flag)
                self.assertEqual(policy._unpinned_ves, {"u"})
                self.assertEqual(self.messages(), messages)

                # The next step runs from the beginning; the handlers lock too.
                self.step()
                self.assertEqual(self.messages()[0], next_message)
                policy.ve_activated(self.fx.ve("later"))
                self.assertFalse(self.lock.locked())


class BalanceTest(ControllerTestCase):
    def test_a_spread_of_25_is_balanced_and_more_is_not(self):
        cases = [(0, True), (25, True), (25.05, False), (30, False)]
        for load, balanced in cases:
            with self.subTest(load=load):
                policy = self.make({0: (0, 1000), 1: (load, 1000)})
                self.unpinned("u")
                self.step()
                if balanced:
                    self.assertEqual(self.messages(), [])
                    self.assertEqual(self.shuffled(), [])
                    self.assertEqual(policy._unpinned_ves, {"u"})
                else:
                    self.assertEqual(self.messages(), [(START,), (FROM_UNPINNED, "u"), (CPU_PIN, "u", 0)])
                    self.assertEqual(policy._unpinned_ves, set())

    def test_messages_mark_the_changes_of_balance(self):
        self.make(watched=("_host_in_balance",))
        read = ("self", "_host_in_balance")
        # (load of node 1, what the step reads, writes and logs)
        steps = [
            (20, [read, ("set", "_host_in_balance", True)]),
            (30, [read, ("debug", START), ("set", "_host_in_balance", False)]),
            (40, [read]),
            (25, [read, ("debug", STOP), ("set", "_host_in_balance", True)]),
            (0, [read, ("set", "_host_in_balance", True)]),
            (26, [read, ("debug", START), ("set", "_host_in_balance", False)]),
        ]
        for number, (load, expected) in enumerate(steps):
            with self.subTest(step=number, load=load):
                self.set_load(1, load)
                self.step()
                self.assertEqual(self.log.only("self", "set", "debug"), expected)
        # With no VE at all an unbalanced step tries nothing.
        self.assertEqual(self.shuffled(), [[], []])

    def test_measurement_sort_and_the_two_ends(self):
        loads = {0: 40, 1: 10, 2: 35.5}
        records = {}

        def usage():
            self.log.add("usage")
            for n, rec in records.items():
                dict.update(rec, node_id=n, load=loads[n], capacity=0, ve_mem_min=0)
            return UsageList(self.log, records.values())

        def itemgetter(*keys):
            self.log.add("call", "itemgetter", keys)
            return operator.itemgetter(*keys)

        policy = self.make(itemgetter=itemgetter)
        records.update((n, RecordingRecord(self.log, n)) for n in loads)
        self.adopt("x", 7)
        self.adopt("y", 8)
        policy.get_numa_usage = usage
        self.step()
        self.assertEqual(self.log.only("usage", "call", "sort", "rec", "debug"), [
            ("usage",),
            ("call", "itemgetter", ("load",)),
            ("sort", True),
            ("rec", 0, "load"), ("rec", 1, "load"), ("rec", 2, "load"),
            # busiest (node 0) first, then freest (node 1)
            ("rec", 0, "load"), ("rec", 1, "load"),
            ("debug", START),
            ("call", "shuffle", ([],)),
            ("rec", 0, "node_id"), ("rec", 0, "node_id"),
            ("call", "shuffle", ([],)),
        ])


class RecordingRecord(dict):
    def __init__(self, log, tag):
        super().__init__()
        self.log, self.tag = log, tag

    def __getitem__(self, key):
        self.log.add("rec", self.tag, key)
        return super().__getitem__(key)


class UsageList(list):
    def __init__(self, log, items):
        super().__init__(items)
        self.log = log

    def sort(self, *args, **kwargs):
        self.log.add("sort", args == () and list(kwargs) == ["key"])
        super().sort(*args, **kwargs)


class UnpinnedPassTest(ControllerTestCase):
    def test_the_first_unpinned_ve_that_fits_is_bound_and_leaves_the_set(self):
        policy = self.make(watched=("_QorDensity__try_to_pin_ve",))
        policy._ves = fakes.RecordingTable(self.log)
        self.adopt("busy", 1)
        gone = self.unpinned("gone")
        policy.ve_deactivated(gone)
        self.unpinned("own").numa_configured = True
        self.unpinned("u", mem_min=5)
        self.unpinned("w")
        self.step()

        self.assertEqual(sorted(self.shuffled()[0]), ["gone", "own", "u", "w"])
        self.assertEqual(len(self.shuffled()), 1)  # no busiest pass
        after = self.log[self.log.index(self.log.select("call", "shuffle")[0]) + 1:]
        self.assertEqual(after, [
            ("table", "contains", "gone"),
            ("table", "contains", "own"), ("table", "getitem", "own"),
            ("get", "own", "numa_configured"), ("call", "own", "numa_configured", ()),
            ("table", "contains", "u"), ("table", "getitem", "u"),
            ("get", "u", "numa_configured"), ("call", "u", "numa_configured", ()),
            ("debug", FROM_UNPINNED, "u"),
            ("self", "_QorDensity__try_to_pin_ve"), ("table", "getitem", "u"),
            ("get", "u", "nr_cpus"), ("get", "u", "mem_min"),
            ("get", "u", "name"), ("debug", CPU_PIN, "u", 0),
            ("get", "u", "set_cpus_by_nodes"), ("call", "u", "set_cpus_by_nodes", ([0],)),
            ("exit", None),
        ])
        self.assertEqual(policy._unpinned_ves, {"gone", "own", "w"})
        self.assertEqual(dict(policy._ves)["u"].node_id, 0)

    def test_no_ve_fits_anywhere(self):
        policy = self.make()
        self.unpinned("fat_u", nr_cpus=8)
        self.adopt("fat_b", 1, nr_cpus=8)
        self.adopt("cool", 0, nr_cpus=8)
        # Unpinned and remembered on the busiest node: tried in both passes.
        both = self.unpinned("both", nr_cpus=8)
        both.cpus_nodes = [1]
        policy.ve_config_updated(both)
        self.assertEqual(dict(policy._ves)["both"].node_id, 1)

        self.step()
        unpinned, busiest = self.shuffled()
        self.assertEqual(sorted(unpinned), ["both", "fat_u"])
        self.assertEqual(busiest, ["fat_b", "both"])  # in table order
        self.assertEqual(self.messages(), [
            (START,),
            (FROM_UNPINNED, "both"), (TOO_FAT, "both"),
            (FROM_UNPINNED, "fat_u"), (TOO_FAT, "fat_u"),
            (FROM_BUSIEST, "both"), (TOO_FAT, "both"),
            (FROM_BUSIEST, "fat_b"), (TOO_FAT, "fat_b"),
        ])
        self.assertIs(policy._host_in_balance, False)
        self.assertEqual(policy._unpinned_ves, {"fat_u", "both"})
        self.assertEqual(self.log.select("call", mock.ANY, "set_cpus_by_nodes"), [])

        # The next step tries them again, in the order that the module's
        # shuffle of the moment gives.
        backwards = fakes.RecordingShuffle(self.log, order=lambda names: sorted(names, reverse=True))
        with mock.patch.object(QD, "shuffle", backwards):
            self.step()
        self.assertEqual([m for m in self.messages() if m[0] != TOO_FAT], [
            (FROM_UNPINNED, "fat_u"), (FROM_UNPINNED, "both"),
            (FROM_BUSIEST, "fat_b"), (FROM_BUSIEST, "both"),
        ])


class BusiestPassTest(ControllerTestCase):
    def test_candidates_are_the_ves_remembered_on_the_busiest_node(self):
        big = 1000
        cases = [
            # (label, {node: load}, {VE: remembered node}, candidates, bound to)
            ("node 0 is busiest", {0: 30, 1: 0}, {"z": 0, "o": 1}, ["z"], 1),
            ("equal but not the same id", {0: 0, big: 30}, {"k": int(str(big)), "f": 0}, ["k"], 0),
            ("ties: freest first listed, busiest last listed",
             {0: 30, 1: 0, 2: 0, 3: 30}, {"first": 0, "last": 3}, ["last"], 1),
        ]
        for label, loads, ves, candidates, bound in cases:
            with self.subTest(label):
                policy = self.make({n: (load, 1000) for n, load in loads.items()})
                for name, node_id in ves.items():
                    self.adopt(name, node_id)
                self.step()
                self.assertEqual(self.shuffled(), [[], candidates])
                self.assertEqual(self.messages(), [(START,), (FROM_BUSIEST, candidates[0]),
                                                   (CPU_PIN, candidates[0], bound)])
                self.assertEqual(dict(policy._ves)[candidates[0]].node_id, bound)
                self.assertEqual(policy._unpinned_ves, set())

    def test_a_ve_that_fits_only_on_the_busiest_node_is_bound_there_again(self):
        # Node 0 is too small for "big"; "small" would fit there but the
        # step ends with the first binding.
        policy = self.make({0: (0, 100), 1: (30, 1000)}, order=lambda names: sorted(names, key=len))
        self.adopt("small", 1, mem_min=10)
        self.adopt("big", 1, mem_min=300)
        self.step()
        self.assertEqual(self.shuffled(), [[], ["small", "big"]])
        self.assertEqual(self.messages(), [(START,), (FROM_BUSIEST, "big"), (CPU_PIN, "big", 1)])
        self.assertEqual(self.log.select("call", mock.ANY, "set_cpus_by_nodes"),
                         [("call", "big", "set_cpus_by_nodes", ([1],))])
        self.assertEqual(dict(policy._ves)["big"].node_id, 1)
        self.assertEqual(dict(policy._ves)["small"].node_id, 1)


class ThreadsTest(unittest.TestCase):
    def test_handlers_and_controller_from_several_threads(self):
        fx = fakes.Fakes()
        fx.node(0, cpus=[0, 1])
        fx.node(1, cpus=[2, 3], memavailable=avail_for(40))
        results, errors = [], []

        with fx.install(QD, Lock=REAL_LOCK):
            policy = QD.QorDensity()
            self.assertIs(type(policy._ves_lock), type(threading.Lock()))

            def events(worker):
                try:
                    for k in range(40):
                        # Half come bound to the busy node, for the controller to move.
                        ve = fx.ve("w{}-{}".format(worker, k), mem_min=1,
                                   cpus_nodes=[1] if k % 2 else [])
                        policy.ve_activated(ve)
                        policy.ve_config_updated(ve)
                        results.append(policy.controller())
                        policy.ve_deactivated(ve)
                except BaseException as exc:  # reported below
                    errors.append(exc)

            def controller():
                try:
                    for _ in range(80):
                        results.append(policy.controller())
                except BaseException as exc:
                    errors.append(exc)

            threads = [threading.Thread(target=events, args=(w,), daemon=True) for w in range(4)]
            threads += [threading.Thread(target=controller, daemon=True) for _ in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=60)
            self.assertEqual([t for t in threads if t.is_alive()], [])

        self.assertEqual(errors, [])
        self.assertEqual(set(results), {10})
        self.assertEqual(policy._ves, {})
        self.assertFalse(policy._ves_lock.locked())
        self.assertTrue(policy._ves_lock.acquire(blocking=False))
        policy._ves_lock.release()


if __name__ == "__main__":
    unittest.main()
