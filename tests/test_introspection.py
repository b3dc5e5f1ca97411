"""The operations as Python's own tools see them: their code and globals,
signatures, pydoc, weak references, copying and pickling, each compared
with what a Python function of the same shape gives."""

import copy
import gc
import inspect
import io
import os
import pickle
import pydoc
import re
import sys
import types
import unittest
import weakref

from tests import support

QD = support.import_module()

CLASSES = ("QorDensity.VERef", "QorDensity.Numa", "QorDensity")

# Every operation of the three classes, in class order:
# (class, kind, key in the class, parameters after self).
# kind: "def"; "property" (the operation is the getter); "controller" (the
# operation is what the daemon's Policy.controller wrapped).
OPERATIONS = [
    ("QorDensity.VERef", "def", "__init__", ("ve",)),
    ("QorDensity.VERef", "def", "get_name", ()),
    ("QorDensity.VERef", "def", "get_mem_limit", ()),
    ("QorDensity.VERef", "def", "get_mem_min", ()),
    ("QorDensity.VERef", "def", "get_mem_rss", ()),
    ("QorDensity.VERef", "def", "pin_to_node", ("node_id",)),
    ("QorDensity.VERef", "def", "pin_to_node_cpus", ("node_id",)),
    ("QorDensity.VERef", "def", "refresh_node_cpus_pin", ()),
    ("QorDensity.VERef", "def", "reset_node_list", ()),
    ("QorDensity.VERef", "def", "get_vcpu_num", ()),
    ("QorDensity.VERef", "property", "node_id", ()),
    ("QorDensity.VERef", "def", "numa_configured", ()),
    ("QorDensity.Numa", "def", "__init__", ("numa_id",)),
    ("QorDensity.Numa", "property", "numa_id", ()),
    ("QorDensity.Numa", "def", "get_mem_stats", ()),
    ("QorDensity.Numa", "def", "_get_cpu_stats", ()),
    ("QorDensity.Numa", "def", "get_cpu_usage", ()),
    ("QorDensity.Numa", "def", "get_capacity", ()),
    ("QorDensity.Numa", "def", "get_usage", ()),
    ("QorDensity.Numa", "def", "get_cpu_num", ()),
    ("QorDensity", "def", "__init__", ()),
    ("QorDensity", "def", "get_numa_usage", ()),
    ("QorDensity", "def", "_controller", ()),
    ("QorDensity", "controller", "controller", ()),
    ("QorDensity", "def", "_QorDensity__try_to_pin_ve", ("ver", "numa_usage")),
    ("QorDensity", "def", "try_to_pin_ve", ("ve_name", "action")),
    ("QorDensity", "def", "ve_activated", ("ve",)),
    ("QorDensity", "def", "ve_deactivated", ("ve",)),
    ("QorDensity", "def", "ve_config_updated", ("ve",)),
]


def plain(self):
    pass


PLAIN_FLAGS = plain.__code__.co_flags
FUNCTION_TYPE = type(QD.QorDensity.ve_activated)


def owner_class(module, owner):
    cls = module
    for part in owner.split("."):
        cls = getattr(cls, part)
    return cls


def resolve(module, owner, kind, key):
    member = owner_class(module, owner).__dict__[key]
    if kind == "property":
        return member.fget
    if kind == "controller":
        return member.__wrapped__
    return member


def name_of(key):
    """The def's own name: a private name is stored mangled."""
    return "__" + key.split("__", 1)[1] if key.startswith("_QorDensity__") else key


def operations(module=QD):
    for owner, kind, key, params in OPERATIONS:
        yield owner, kind, key, params, resolve(module, owner, kind, key)


def mirror_source():
    """A Python module with classes of the same shapes: the same names,
    nesting, parameters, properties and the daemon's controller decorator."""
    def defs(owner, indent):
        lines = []
        for o, kind, key, params in OPERATIONS:
            if o != owner:
                continue
            decorator = {"property": "@property", "controller": "@Policy.controller"}.get(kind)
            if decorator:
                lines.append(indent + decorator)
            lines.append("{}def {}({}): pass".format(indent, name_of(key), ", ".join(("self",) + params)))
        return lines
    lines = ["from orvine.ldmgr.policy import Policy", "class QorDensity:"]
    for nested in ("VERef", "Numa"):
        lines.append("    class {}:".format(nested))
        lines += defs("QorDensity." + nested, "        ")
    lines += defs("QorDensity", "    ")
    return "\n".join(lines) + "\n"


def line_count(relative_path):
    with open(os.path.join(support.REPO, relative_path)) as source:
        return sum(1 for _ in source)


class TableTest(unittest.TestCase):
    def test_the_table_lists_every_operation(self):
        for owner in CLASSES:
            with self.subTest(owner):
                members = [key for key, value in owner_class(QD, owner).__dict__.items()
                           if type(value) is FUNCTION_TYPE or isinstance(value, property)
                           or getattr(value, "is_controller", False)]
                self.assertEqual(members, [key for o, _, key, _ in OPERATIONS if o == owner])
        for owner, kind, key, params, function in operations():
            with self.subTest(owner=owner, key=key):
                self.assertIs(type(function), FUNCTION_TYPE)
                self.assertEqual(function.__qualname__, owner + "." + name_of(key))


class CodeTest(unittest.TestCase):
    def test_code_object(self):
        codes = set()
        for owner, kind, key, params, function in operations():
            with self.subTest(owner=owner, key=key):
                code = function.__code__
                self.assertIsInstance(code, types.CodeType)
                self.assertIs(function.__code__, code)  # made once
                codes.add(id(code))
                self.assertEqual(code.co_name, function.__name__)
                self.assertRegex(code.co_filename, r"\Asrc/\w+\.cpp\Z")
                self.assertTrue(0 < code.co_firstlineno <= line_count(code.co_filename),
                                code.co_firstlineno)
                self.assertEqual(code.co_argcount, 1 + len(params))
                self.assertEqual(code.co_varnames, ("self",) + params)
                self.assertEqual(code.co_posonlyargcount, 0)
                self.assertEqual(code.co_kwonlyargcount, 0)
                self.assertEqual(code.co_flags, PLAIN_FLAGS)
        self.assertEqual(len(codes), len(OPERATIONS))

    def test_globals_are_the_modules_dict(self):
        for owner, kind, key, params, function in operations():
            with self.subTest(owner=owner, key=key):
                self.assertIs(function.__globals__, vars(QD))


class SignatureTest(unittest.TestCase):
    def test_signatures(self):
        for owner, kind, key, params, function in operations():
            with self.subTest(owner=owner, key=key):
                cls = owner_class(QD, owner)
                bound = function.__get__(cls.__new__(cls), cls)
                self.assertEqual(str(inspect.signature(function)), "({})".format(", ".join(("self",) + params)))
                self.assertEqual(str(inspect.signature(bound)), "({})".format(", ".join(params)))

    def test_examples_as_the_daemon_reaches_them(self):
        policy_cls = QD.QorDensity
        policy = policy_cls.__new__(policy_cls)
        cases = [
            (policy_cls.ve_activated, "(self, ve)"),
            (policy.ve_activated, "(ve)"),
            (policy._QorDensity__try_to_pin_ve, "(ver, numa_usage)"),
            # The daemon's controller wrapper: the signature follows __wrapped__.
            (policy_cls.controller, "(self)"),
            (policy.controller, "()"),
            # A class: its constructor's parameters.
            (policy_cls.VERef, "(ve)"),
            (policy_cls.Numa, "(numa_id)"),
            (policy_cls, "()"),
        ]
        for target, expected in cases:
            with self.subTest(expected=expected, target=repr(target)):
                self.assertEqual(str(inspect.signature(target)), expected)

    def test_pydoc_shows_each_operations_parameters(self):
        for owner in CLASSES:
            with self.subTest(owner):
                text = pydoc.render_doc(owner_class(QD, owner), renderer=pydoc.plaintext)
                shown = [(key, params) for o, kind, key, params in OPERATIONS
                         if o == owner and kind != "property" and pydoc.visiblename(key)]
                self.assertTrue(shown)
                for key, params in shown:
                    line = " |  {}({})\n".format(key, ", ".join(("self",) + params))
                    self.assertIn(line, text)
                self.assertNotIn("(...)", text)


class WeakReferenceTest(unittest.TestCase):
    def test_weak_reference_and_attributes(self):
        for owner, kind, key, params, function in operations():
            with self.subTest(owner=owner, key=key):
                ref = weakref.ref(function)
                self.assertIs(ref(), function)
                self.assertIs(weakref.ref(function), ref)  # as for a Python function
                function.checked_by = "test"
                try:
                    self.assertEqual(vars(function)["checked_by"], "test")
                    self.assertEqual(function.checked_by, "test")
                    self.assertIs(ref(), function)
                finally:
                    del function.checked_by
                self.assertNotIn("checked_by", vars(function))

    def test_weak_method_dies_with_the_policy(self):
        policy_cls = QD.QorDensity
        policy = policy_cls.__new__(policy_cls)
        method = weakref.WeakMethod(policy.ve_activated)
        self.assertEqual(method(), policy.ve_activated)
        self.assertIs(method().__func__, policy_cls.ve_activated)
        del policy
        gc.collect()
        self.assertIsNone(method())

    def test_a_freed_operation_clears_its_weak_references(self):
        result = support.run_python("""
            import gc, json, weakref
            import QorDensity
            VERef = QorDensity.QorDensity.VERef
            called = []
            ref = weakref.ref(VERef.get_name, lambda dead: called.append(dead is ref))
            del VERef.get_name
            gc.collect()
            print(json.dumps([ref() is None, called]))
        """)
        self.assertEqual(result, [True, [True]])


class CopyTest(unittest.TestCase):
    def test_copies_are_the_operation_itself(self):
        for owner, kind, key, params, function in operations():
            with self.subTest(owner=owner, key=key):
                self.assertIs(copy.copy(function), function)
                self.assertIs(copy.deepcopy(function), function)
                held = copy.deepcopy({"list": [function]})
                self.assertIs(held["list"][0], function)


class RecordingUnpickler(pickle.Unpickler):
    def __init__(self, data):
        super().__init__(io.BytesIO(data))
        self.found = []

    def find_class(self, module, name):
        self.found.append((module, name))
        return super().find_class(module, name)


class PickleTest(unittest.TestCase):
    MIRROR = "qd_mirror"

    def setUp(self):
        mirror = types.ModuleType(self.MIRROR)
        exec(compile(mirror_source(), "<mirror>", "exec"), vars(mirror))
        sys.modules[self.MIRROR] = mirror
        self.addCleanup(sys.modules.pop, self.MIRROR)
        self.mirror = mirror

    def outcome(self, function, protocol, dumps, module_name):
        """What pickling gives, as text comparable across the two modules."""
        def same_text(text):
            return re.sub(r"0x[0-9a-f]+", "0x?", text.replace(module_name, "QorDensity"))
        try:
            data = dumps(function, protocol)
        except Exception as error:
            return ("fails", type(error), same_text(str(error)))
        unpickler = RecordingUnpickler(data)
        loaded = unpickler.load()
        return ("loads", loaded is function, [(same_text(m), n) for m, n in unpickler.found])

    def test_by_reference_as_a_python_function(self):
        failing = set()
        for (owner, kind, key, params, function), (*_, twin) in zip(operations(), operations(self.mirror)):
            self.assertEqual(twin.__qualname__, function.__qualname__)
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                for dumps in (pickle.dumps, pickle._dumps):
                    with self.subTest(owner=owner, key=key, protocol=protocol, pickler=dumps.__name__):
                        expected = self.outcome(twin, protocol, dumps, self.MIRROR)
                        self.assertEqual(self.outcome(function, protocol, dumps, "QorDensity"), expected)
                        if expected[0] == "loads":
                            self.assertTrue(expected[1])
                        else:
                            failing.add(key)
        # Not reachable by their qualname: the private first fit, the
        # property getters and the function under the controller wrapper.
        self.assertEqual(failing, {"_QorDensity__try_to_pin_ve", "node_id", "numa_id", "controller"})

    def test_the_examples(self):
        cls = QD.QorDensity
        for function in (cls.ve_activated, cls.VERef.get_name, cls.Numa.get_usage, cls.__init__):
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                with self.subTest(function=function.__qualname__, protocol=protocol):
                    self.assertIs(pickle.loads(pickle.dumps(function, protocol)), function)
        for function in (cls.__dict__["_QorDensity__try_to_pin_ve"], cls.VERef.__dict__["node_id"].fget):
            with self.subTest(function=function.__qualname__):
                with self.assertRaises((pickle.PicklingError, AttributeError)):
                    pickle.dumps(function)


if __name__ == "__main__":
    unittest.main()
