"""Recording fakes of the daemon's objects, for the policy module's tests.

Every fake appends to one EventLog, so one assertion shows the order of all
that the module read and called. Event shapes:

    ("get", tag, attr)              an attribute read on a fake object
    ("call", tag, method, args)     a call of a fake's method; args is the
                                    tuple of positional arguments as passed
    ("len", tag)                    len() of a fake collection
    ("getitem", tag, key)           indexing a traced snapshot (FakeHost.trace)
    ("call", "Host")                the module made a host object
    ("call", "Lock")                the module made a lock
    ("enter",) / ("exit", exc_type) the lock entered / left
    ("open", path)                  the module opened a file
    ("call", path, "__enter__", ()) / ("call", path, "read", ())
    ("call", path, "__exit__", (exc_type, exc_value, traceback))
    ("debug", fmt, *args) / ("warning", fmt, *args)   the logger
    ("base", "__init__")            the base policies' constructor
    ("base", handler, ve_tag)       a base policies' handler, given that VE

Tags: a FakeVE's tag is its name unless given; its config is "<tag>.config"
and what its get_cpus_nodes returns is "<tag>.cpus_nodes". Host objects are
"host0", "host1", ... in the order the module made them; their numa object
is "<host>.numa" and traced snapshots "<host>.cpu_stats", "<host>.numa_stats"
with entries "<host>.cpu_stats[3]".

Failure injection: every fake has `fail`, a dict from a key (an attribute
name: its read fails; a method name: its call fails) to an exception
object, raised as is right after the event is recorded; a list of such
objects (None meaning "no failure") is used up one per event.

Typical use:

    fx = Fakes()
    fx.node(0, cpus=[0, 1], memtotal=1000)
    with fx.install(module):
        policy = module.QorDensity()
        ve = fx.ve("web1", nr_cpus=2, mem_min=100)
        policy.ve_activated(ve)
    self.assertEqual(fx.log.only("call", "base"), [...])
"""

import contextlib
import errno
import os
import threading
import unittest
from unittest import mock

from tests import support  # noqa: F401  (puts the stand-in on sys.path)

from orvine.util import misc
from orvine.ve_type import VE_TYPE_CT
from qorpolicies.QorKSMAdvisorPolicy import QorKSMAdvisorPolicy

CPULIST = "/sys/devices/system/node/node{}/cpulist"


class EventLog(list):
    """The one ordered record shared by all fakes of a test."""

    def add(self, *event):
        self.append(event)

    def select(self, *prefix):
        """The events that begin with prefix (mock.ANY matches anything)."""
        n = len(prefix)
        return [e for e in self if e[:n] == prefix]

    def only(self, *kinds):
        """The events whose kind (first item) is one of kinds."""
        return [e for e in self if e[0] in kinds]


def _raise_if_failing(fail, key):
    if not fail or key not in fail:
        return
    exc = fail[key]
    if isinstance(exc, list):
        exc = exc.pop(0) if exc else None
    if exc is not None:
        raise exc


class Changing:
    """An attribute value that changes at each read: the given values in
    turn, then the last one for good (for "read twice" cases)."""

    def __init__(self, *values):
        self._values = list(values)

    def next(self):
        return self._values.pop(0) if len(self._values) > 1 else self._values[0]


class FakeNodes(list):
    """What FakeVE.get_cpus_nodes returns: a list recording len() and pop()."""

    def __init__(self, log, tag, items, fail):
        super().__init__(items)
        self._log, self._tag, self._fail = log, tag, fail

    def __len__(self):
        self._log.add("len", self._tag)
        _raise_if_failing(self._fail, "cpus_nodes.__len__")
        return super().__len__()

    def pop(self, *args):
        self._log.add("call", self._tag, "pop", args)
        _raise_if_failing(self._fail, "cpus_nodes.pop")
        return super().pop(*args)


class _FakeConfig:
    def __init__(self, ve_state):
        self._ve = ve_state

    def __getattribute__(self, attr):
        if attr.startswith("_"):
            return object.__getattribute__(self, attr)
        ve = self._ve
        ve.log.add("get", ve.tag + ".config", attr)
        _raise_if_failing(ve.fail, "config." + attr)
        if attr != "limit":
            raise AttributeError(attr)
        return ve.read("limit")


class _VEState:
    """The test's side of a FakeVE: set fields here (or on the VE itself)."""

    def __init__(self, log, tag, fail, **fields):
        self.log, self.tag = log, tag
        self.fail = dict(fail or {})
        self.__dict__.update(fields)
        self.returned_nodes = []  # every collection get_cpus_nodes returned

    def read(self, field):
        value = getattr(self, field)
        return value.next() if isinstance(value, Changing) else value


class FakeVE:
    """The daemon's VE object, recording every read and call.

    Reads of name, VE_TYPE, mem_min, nr_cpus, config and of the methods are
    ("get", tag, attr); a read of any other public name is recorded too and
    raises AttributeError. Methods take the daemon's signatures, so a call
    with wrong arguments raises TypeError. fail keys: an attribute name
    (its read raises), a method name (its call raises; the read succeeds),
    "config.limit", "cpus_nodes.__len__", "cpus_nodes.pop".

    get_cpus_nodes returns a new FakeNodes of cpus_nodes each call, or, when
    cpus_nodes is callable, whatever it returns. Binding requests do not
    change cpus_nodes. `ve.fake` is the unrecorded state the test controls.
    """

    _FIELDS = ("name", "VE_TYPE", "mem_min", "nr_cpus")
    _METHODS = ("get_rss", "numa_enforce_settings", "set_node_list",
                "set_cpus_by_nodes", "get_cpus_nodes", "numa_configured",
                "reset_numa_settings")

    def __init__(self, log, name, ve_type=VE_TYPE_CT, mem_min=0, nr_cpus=1,
                 limit=0, rss=0, cpus_nodes=(), numa_configured=False,
                 fail=None, tag=None):
        state = _VEState(
            log, name if tag is None else tag, fail, name=name,
            VE_TYPE=ve_type, mem_min=mem_min, nr_cpus=nr_cpus, limit=limit,
            rss=rss, cpus_nodes=cpus_nodes, numa_configured=numa_configured)
        object.__setattr__(self, "fake", state)

    def __repr__(self):
        return "FakeVE({!r})".format(object.__getattribute__(self, "fake").tag)

    def __setattr__(self, attr, value):
        setattr(object.__getattribute__(self, "fake"), attr, value)

    def __getattribute__(self, attr):
        if attr == "fake" or attr.startswith("__"):
            return object.__getattribute__(self, attr)
        state = object.__getattribute__(self, "fake")
        state.log.add("get", state.tag, attr)
        if attr in FakeVE._METHODS:
            return FakeVE._method(state, attr)
        _raise_if_failing(state.fail, attr)
        if attr in FakeVE._FIELDS:
            return state.read(attr)
        if attr == "config":
            return _FakeConfig(state)
        raise AttributeError(attr)

    @staticmethod
    def _method(state, name):
        impl = getattr(FakeVE, "_" + name)

        def call(*args):
            state.log.add("call", state.tag, name, args)
            _raise_if_failing(state.fail, name)
            return impl(state, *args)
        call.__name__ = name
        return call

    # The daemon's signatures; results as the daemon would give them.
    def _get_rss(state):
        return state.read("rss")

    def _numa_enforce_settings(state):
        return None

    def _set_node_list(state, nodes):
        return None

    def _set_cpus_by_nodes(state, nodes):
        return None

    def _get_cpus_nodes(state):
        source = state.cpus_nodes
        nodes = source() if callable(source) else FakeNodes(
            state.log, state.tag + ".cpus_nodes", source, state.fail)
        state.returned_nodes.append(nodes)
        return nodes

    def _numa_configured(state):
        return state.read("numa_configured")

    def _reset_numa_settings(state):
        return None


def tag_of(ve):
    """A FakeVE's tag without recording a read; anything else as it is."""
    if isinstance(ve, FakeVE):
        return object.__getattribute__(ve, "fake").tag
    return ve


class _Traced:
    """A snapshot mapping recording every index; not a dict on purpose, so
    the module can rely only on indexing and values()."""

    def __init__(self, log, tag, items, wrap=None):
        self._log, self._tag = log, tag
        self._items = {k: (wrap("{}[{}]".format(tag, k), v) if wrap else v)
                       for k, v in items.items()}

    def __getitem__(self, key):
        self._log.add("getitem", self._tag, key)
        return self._items[key]

    def values(self):
        self._log.add("call", self._tag, "values", ())
        return list(self._items.values())

    def __repr__(self):
        return "<traced {} {!r}>".format(self._tag, self._items)


class _FakeHostObject:
    """One object made by calling a FakeHost."""

    def __init__(self, maker, tag):
        self._maker, self._tag = maker, tag

    def __getattribute__(self, attr):
        if attr.startswith("_"):
            return object.__getattribute__(self, attr)
        maker, tag = self._maker, self._tag
        maker.log.add("get", tag, attr)
        if attr == "numa":
            _raise_if_failing(maker.fail, "numa")
            return _FakeNuma(maker, tag + ".numa")
        if attr == "get_cpu_stats":
            return lambda: self._snapshot("get_cpu_stats", maker.cpus)
        if attr == "get_numa_stats":
            return lambda: self._snapshot("get_numa_stats", maker.mem)
        raise AttributeError(attr)

    def _snapshot(self, method, source):
        maker, tag = self._maker, self._tag
        maker.log.add("call", tag, method, ())
        _raise_if_failing(maker.fail, method)
        # Copies: what the test sets later must not change a taken snapshot.
        # An entry that is not a dict (a test's own object) passes as it is.
        if not maker.trace:
            return {k: dict(v) if isinstance(v, dict) else v
                    for k, v in source.items()}
        name = "{}.{}".format(tag, method[4:])  # host1.cpu_stats

        def entry(entry_tag, value):
            if isinstance(value, dict):
                return _Traced(maker.log, entry_tag, value)
            return value
        return _Traced(maker.log, name, source, wrap=entry)


class _FakeNuma:
    def __init__(self, maker, tag):
        self._maker, self._tag = maker, tag

    def __getattribute__(self, attr):
        if attr.startswith("_"):
            return object.__getattribute__(self, attr)
        self._maker.log.add("get", self._tag, attr)
        _raise_if_failing(self._maker.fail, "numa." + attr)
        if attr != "nodes_ids":
            raise AttributeError(attr)
        return self._maker.nodes_ids


class FakeHost:
    """The daemon's Host class, scripted by the test.

    Install it as the module's Host: each call records ("call", "Host") and
    makes a host object tagged "host<N>". nodes_ids is returned as given
    (any iterable). mem is {node id: {"memtotal": .., ...}}; cpus is
    {cpu: {counter: value}}; each snapshot is a new copy, so the test sets
    figures, then lets the module read. With trace set, snapshots are
    recording mappings (("getitem", ...), ("call", .., "values", ())).

    fail keys: "Host" (making a host), "numa" and "numa.nodes_ids" (the
    reads), "get_cpu_stats" and "get_numa_stats" (the calls).
    """

    def __init__(self, log, nodes_ids=(), mem=None, cpus=None, fail=None,
                 trace=False):
        self.log = log
        self.nodes_ids = list(nodes_ids)
        self.mem = dict(mem or {})
        self.cpus = dict(cpus or {})
        self.fail = dict(fail or {})
        self.trace = trace
        self.made = []

    def __call__(self):
        self.log.add("call", "Host")
        _raise_if_failing(self.fail, "Host")
        host = _FakeHostObject(self, "host{}".format(len(self.made)))
        self.made.append(host)
        return host

    def set_cpu(self, cpu, busy, idle):
        self.cpus[cpu] = {"cpuuser": busy, "cpuidle": idle}

    def advance(self, cpus, busy, idle):
        """Add busy and idle time to each of cpus."""
        for cpu in cpus:
            counters = self.cpus[cpu]
            counters["cpuuser"] += busy
            counters["cpuidle"] += idle


class FakeLogger:
    """The base policies' logger. fail keys: a level ("debug") or a format."""

    def __init__(self, log, fail=None):
        self.log = log
        self.fail = dict(fail or {})
        self.records = []  # (level, fmt, args), for formatted()

    def _emit(self, level, fmt, args):
        self.log.add(level, fmt, *args)
        self.records.append((level, fmt, args))
        _raise_if_failing(self.fail, level)
        _raise_if_failing(self.fail, fmt)

    def debug(self, fmt, *args):
        self._emit("debug", fmt, args)

    def warning(self, fmt, *args):
        self._emit("warning", fmt, args)

    def formatted(self):
        """[(level, text)] as a logger would print them: a placeholder that
        does not suit its value raises here, as it would in logging."""
        return [(level, fmt % args) for level, fmt, args in self.records]


class RecordingLock:
    """A real threading.Lock that records ("enter",) and ("exit", exc_type).

    Entering it again on the thread that holds it raises RuntimeError
    instead of hanging the test run. fail keys: "__enter__", "__exit__".
    """

    def __init__(self, log, fail=None):
        self.log = log
        self.fail = fail if fail is not None else {}
        self._lock = threading.Lock()
        self._owner = None

    def __enter__(self):
        self.log.add("enter",)
        _raise_if_failing(self.fail, "__enter__")
        if self._owner == threading.get_ident():
            raise RuntimeError("lock entered again by the thread holding it")
        result = self._lock.__enter__()
        self._owner = threading.get_ident()
        return result

    def __exit__(self, exc_type, exc_value, traceback):
        self.log.add("exit", exc_type)
        _raise_if_failing(self.fail, "__exit__")
        self._owner = None
        return self._lock.__exit__(exc_type, exc_value, traceback)

    def locked(self):
        return self._lock.locked()


class LockMaker:
    """The module's Lock: records ("call", "Lock"), makes RecordingLocks."""

    def __init__(self, log):
        self.log = log
        self.fail = {}  # shared by the locks it makes
        self.made = []

    def __call__(self):
        self.log.add("call", "Lock")
        lock = RecordingLock(self.log, self.fail)
        self.made.append(lock)
        return lock


class FakeFile:
    """An open sysfs file; tag is its path."""

    def __init__(self, log, path, content):
        self.log, self.path, self._content = log, path, content
        self.closed = False

    def __enter__(self):
        self.log.add("call", self.path, "__enter__", ())
        return self

    def read(self):
        self.log.add("call", self.path, "read", ())
        if isinstance(self._content, BaseException):
            raise self._content
        return self._content

    def __exit__(self, exc_type, exc_value, traceback):
        self.log.add("call", self.path, "__exit__",
                     (exc_type, exc_value, traceback))
        self.closed = True
        return None


class FakeSysfs:
    """The module's open(path): files maps a path to its text, or to an
    exception that read() raises. A missing path raises FileNotFoundError
    as open does."""

    def __init__(self, log, files=None):
        self.log = log
        self.files = dict(files or {})
        self.opened = []

    def __call__(self, path):
        self.log.add("open", path)
        if path not in self.files:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
        f = FakeFile(self.log, path, self.files[path])
        self.opened.append(f)
        return f


class RecordingShuffle:
    """The module's shuffle: records ("call", "shuffle", (copy of the list,))
    and reorders it in place by order (a function of a list giving the new
    order; by default the order stays)."""

    def __init__(self, log, order=None):
        self.log = log
        self.order = order

    def __call__(self, seq):
        self.log.add("call", "shuffle", (list(seq),))
        if self.order is not None:
            seq[:] = list(self.order(list(seq)))


class RecordingParse:
    """The module's parse_range_list: records ("call", "parse_range_list",
    (text,)) and returns result when set, else the stand-in's parse."""

    def __init__(self, log, result=None, fail=None):
        self.log = log
        self.result = result
        self.fail = fail

    def __call__(self, text):
        self.log.add("call", "parse_range_list", (text,))
        if self.fail is not None:
            raise self.fail
        return misc.parse_range_list(text) if self.result is None else self.result


class RecordingSet(set):
    """The base policies' controllers: records ("call", "controllers",
    "add", (item,)). fail key: "add"."""

    def __init__(self, log, fail=None):
        super().__init__()
        self.log = log
        self.fail = dict(fail or {})

    def add(self, item):
        self.log.add("call", "controllers", "add", (item,))
        _raise_if_failing(self.fail, "add")
        super().add(item)


class Fakes:
    """All fakes of one test on one log; install() puts them into the module.

    The base policies are patched where the module's super() lands, at the
    first base QorKSMAdvisorPolicy: its constructor records ("base",
    "__init__") and gives the policy `logger` and `controllers`; its
    handlers record ("base", name, ve_tag). base_fail maps "__init__" or a
    handler name to an exception.
    """

    HANDLERS = ("ve_activated", "ve_deactivated", "ve_config_updated")

    def __init__(self):
        self.log = EventLog()
        self.host = FakeHost(self.log)
        self.sysfs = FakeSysfs(self.log)
        self.logger = FakeLogger(self.log)
        self.controllers = RecordingSet(self.log)
        self.lock = LockMaker(self.log)
        self.shuffle = RecordingShuffle(self.log)
        self.parse = RecordingParse(self.log)
        self.base_fail = {}

    def node(self, node_id, cpus, memtotal=1000, memavailable=None,
             memfree=None, cpulist=None):
        """A node of the fake host: listed, with memory, a cpulist file
        (by default "0,1\\n" style for cpus) and zeroed counters."""
        self.host.nodes_ids.append(node_id)
        self.host.mem[node_id] = {
            "memtotal": memtotal,
            "memavailable": memtotal if memavailable is None else memavailable,
            "memfree": memtotal if memfree is None else memfree,
        }
        if cpulist is None:
            cpulist = ",".join(str(c) for c in cpus) + "\n"
        self.sysfs.files[CPULIST.format(node_id)] = cpulist
        for cpu in cpus:
            self.host.set_cpu(cpu, 0, 0)

    def ve(self, name, **kwargs):
        return FakeVE(self.log, name, **kwargs)

    def _base_init(self):
        fakes = self

        def __init__(policy):
            fakes.log.add("base", "__init__")
            _raise_if_failing(fakes.base_fail, "__init__")
            policy.logger = fakes.logger
            policy.controllers = fakes.controllers
        return __init__

    def _base_handler(self, name):
        fakes = self

        def handler(policy, ve):
            fakes.log.add("base", name, tag_of(ve))
            _raise_if_failing(fakes.base_fail, name)
        handler.__name__ = name
        return handler

    @contextlib.contextmanager
    def install(self, module, **overrides):
        """Patch the module's attributes (Host, Lock, open, shuffle,
        parse_range_list, and any in overrides, e.g. itemgetter=...) and the
        base policies for the duration of the block."""
        attrs = {"Host": self.host, "Lock": self.lock, "open": self.sysfs,
                 "shuffle": self.shuffle, "parse_range_list": self.parse}
        attrs.update(overrides)
        with contextlib.ExitStack() as stack:
            for name, value in attrs.items():
                stack.enter_context(
                    mock.patch.object(module, name, value, create=True))
            stack.enter_context(mock.patch.object(
                QorKSMAdvisorPolicy, "__init__", self._base_init()))
            for name in self.HANDLERS:
                stack.enter_context(mock.patch.object(
                    QorKSMAdvisorPolicy, name, self._base_handler(name)))
            yield self


class RecordingTable(dict):
    """A dict for the policy's VE table that records every use:
    ("table", "contains"|"getitem"|"setitem"|"delitem", key) and
    ("table", "items"|"values")."""

    def __init__(self, log, *args):
        super().__init__(*args)
        self.log = log

    def __contains__(self, key):
        self.log.add("table", "contains", key)
        return super().__contains__(key)

    def __getitem__(self, key):
        self.log.add("table", "getitem", key)
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        self.log.add("table", "setitem", key)
        super().__setitem__(key, value)

    def __delitem__(self, key):
        self.log.add("table", "delitem", key)
        super().__delitem__(key)

    def items(self):
        self.log.add("table", "items")
        return super().items()

    def values(self):
        self.log.add("table", "values")
        return super().values()


class ExitArgsLock(RecordingLock):
    """A RecordingLock that also keeps the full arguments of each __exit__."""

    def __init__(self, log, fail=None):
        super().__init__(log, fail)
        self.exits = []

    def __exit__(self, exc_type, exc_value, traceback):
        self.exits.append((exc_type, exc_value, traceback))
        return super().__exit__(exc_type, exc_value, traceback)


def traced_policy_class(module, log, watched):
    """A subclass of the module's policy class whose instances record
    ("self", name) for every read and ("set", name, value) for every write
    of the attribute names in watched."""
    watched = frozenset(watched)

    class Traced(module.QorDensity):
        def __getattribute__(self, name):
            if name in watched:
                log.add("self", name)
            return super().__getattribute__(name)

        def __setattr__(self, name, value):
            if name in watched:
                log.add("set", name, value)
            super().__setattr__(name, value)

    return Traced


class ScriptedLock(ExitArgsLock):
    """An ExitArgsLock whose __exit__, once the lock is released, ends with
    what exit_script(exc_type, exc_value, traceback) returns or raises (None
    when no script is given). exc_infos keeps sys.exc_info() as each
    __exit__ saw it on entry."""

    def __init__(self, log, exit_script=None):
        super().__init__(log)
        self.exit_script = exit_script
        self.exc_infos = []

    def __exit__(self, exc_type, exc_value, traceback):
        import sys
        self.exc_infos.append(sys.exc_info())
        super().__exit__(exc_type, exc_value, traceback)
        if self.exit_script is None:
            return None
        return self.exit_script(exc_type, exc_value, traceback)


def policy_on_one_node(test, module):
    """Fakes with one node of two CPUs, installed into module until the test
    ends, and a policy made on them: (fakes, policy)."""
    fx = Fakes()
    fx.node(0, cpus=[0, 1])
    installed = fx.install(module)
    installed.__enter__()
    test.addCleanup(installed.__exit__, None, None, None)
    return fx, module.QorDensity()


class RecordingDict(dict):
    """A dict subclass for snapshots, entries and usage records that records
    ("dict", tag, "getitem"|"contains", key), ("dict", tag, "setitem", key,
    value) and ("dict", tag, "values"). What the dict's own C functions do
    with it is not recorded, as for any dict subclass."""

    def __init__(self, log, tag, *args):
        super().__init__(*args)
        self.log, self.tag = log, tag

    def __getitem__(self, key):
        self.log.add("dict", self.tag, "getitem", key)
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        self.log.add("dict", self.tag, "setitem", key, value)
        super().__setitem__(key, value)

    def __contains__(self, key):
        self.log.add("dict", self.tag, "contains", key)
        return super().__contains__(key)

    def values(self):
        self.log.add("dict", self.tag, "values")
        return super().values()


class RecordingList(list):
    """A list subclass for a usage list that records ("list", tag,
    "getitem", index) and ("list", tag, "sort")."""

    def __init__(self, log, tag, *args):
        super().__init__(*args)
        self.log, self.tag = log, tag

    def __getitem__(self, index):
        self.log.add("list", self.tag, "getitem", index)
        return super().__getitem__(index)

    def sort(self, **kwargs):
        self.log.add("list", self.tag, "sort")
        super().sort(**kwargs)


def traced_subclass(base, log, tag):
    """A subclass of base whose instances record ("read", tag, name) for every
    read of a name without leading double underscore. Its own
    __getattribute__ makes every lookup on it take the interpreter's path."""

    class Traced(base):
        def __getattribute__(self, name):
            if not name.startswith("__"):
                log.add("read", tag, name)
            return super().__getattribute__(name)

    Traced.__name__ = Traced.__qualname__ = "Traced" + base.__name__
    return Traced


class InstalledFakesTestCase(unittest.TestCase):
    """A test case with new fakes installed into `module` (set it on the
    subclass) until each test ends: self.fx, self.log."""

    module = None

    def setUp(self):
        self.fresh()

    def fresh(self):
        """New fakes, installed until the test ends."""
        self.fx = Fakes()
        installed = self.fx.install(self.module)
        installed.__enter__()
        self.addCleanup(installed.__exit__, None, None, None)
        self.log = self.fx.log
