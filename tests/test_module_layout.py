"""The module's import, its class layout and its function objects."""

import os
import shutil
import subprocess
import tempfile
import unittest

from tests import support

QD = support.import_module()


def module_file():
    return os.environ.get("QORDENSITY_MODULE") or QD.__file__


class ClassLayoutTest(unittest.TestCase):
    def test_bases_metaclass_and_names(self):
        from qorpolicies.QorKSMAdvisorPolicy import QorKSMAdvisorPolicy
        from orvine.ldmgr.policies.NoOpPolicy import NoOpPolicy
        cls = QD.QorDensity
        self.assertEqual(cls.__bases__, (QorKSMAdvisorPolicy, NoOpPolicy))
        self.assertIs(type(cls), type)
        self.assertEqual((cls.__name__, cls.__qualname__, cls.__module__),
                         ("QorDensity", "QorDensity", "QorDensity"))
        self.assertIsNone(cls.__doc__)
        self.assertNotIn("__orig_bases__", cls.__dict__)
        for nested, qualname in ((cls.VERef, "QorDensity.VERef"), (cls.Numa, "QorDensity.Numa")):
            with self.subTest(nested=qualname):
                self.assertEqual(nested.__qualname__, qualname)
                self.assertEqual(nested.__bases__, (object,))
                self.assertIs(type(nested), type)
                self.assertEqual(nested.__module__, "QorDensity")
                self.assertIsNone(nested.__doc__)

    def test_member_order(self):
        cases = {
            QD.QorDensity: ["VERef", "Numa", "__init__", "get_numa_usage", "_controller", "controller",
                            "_QorDensity__try_to_pin_ve", "try_to_pin_ve", "ve_activated",
                            "ve_deactivated", "ve_config_updated"],
            QD.QorDensity.VERef: ["__init__", "get_name", "get_mem_limit", "get_mem_min", "get_mem_rss",
                                  "pin_to_node", "pin_to_node_cpus", "refresh_node_cpus_pin",
                                  "reset_node_list", "get_vcpu_num", "node_id", "numa_configured"],
            QD.QorDensity.Numa: ["CpuStat", "__init__", "numa_id", "get_mem_stats", "_get_cpu_stats",
                                 "get_cpu_usage", "get_capacity", "get_usage", "get_cpu_num"],
        }
        for cls, members in cases.items():
            with self.subTest(cls=cls.__qualname__):
                keys = [k for k in cls.__dict__ if k not in ("__module__", "__dict__", "__weakref__", "__doc__")]
                self.assertEqual(keys, members)
                self.assertEqual(next(iter(cls.__dict__)), "__module__")

    def test_module_attributes_in_binding_order(self):
        import collections, operator, random, threading
        own = [k for k in vars(QD) if not k.startswith("__")]
        self.assertEqual(own, ["shuffle", "namedtuple", "itemgetter", "Lock", "Host", "NoOpPolicy", "Policy",
                               "parse_range_list", "VE_TYPE_SERVICE", "QorKSMAdvisorPolicy", "QorDensity"])
        self.assertIs(QD.shuffle, random.shuffle)
        self.assertIs(QD.namedtuple, collections.namedtuple)
        self.assertIs(QD.itemgetter, operator.itemgetter)
        self.assertIs(QD.Lock, threading.Lock)
        self.assertIsNone(QD.__doc__)
        self.assertFalse(hasattr(QD, "__all__"))

    def test_cpu_stat_record(self):
        CpuStat = QD.QorDensity.Numa.CpuStat
        self.assertEqual(CpuStat._fields, ("total", "idle"))
        self.assertEqual(CpuStat.__name__, "CpuStat")
        record = CpuStat(3, 1)
        self.assertEqual((record.total, record.idle, tuple(record)), (3, 1, (3, 1)))

    def test_read_only_properties(self):
        for cls, name in ((QD.QorDensity.VERef, "node_id"), (QD.QorDensity.Numa, "numa_id")):
            with self.subTest(name=name):
                prop = cls.__dict__[name]
                self.assertIsInstance(prop, property)
                self.assertIsNone(prop.fset)
                self.assertIsNone(prop.fdel)
                self.assertIsNone(prop.__doc__)
                self.assertEqual(prop.fget.__qualname__, cls.__qualname__ + "." + name)
                instance = cls.__new__(cls)
                instance.__dict__["_" + name] = 7
                self.assertEqual(getattr(instance, name), 7)
                with self.assertRaises(AttributeError):
                    setattr(instance, name, 8)

    def test_private_first_fit(self):
        cls = QD.QorDensity
        self.assertFalse(hasattr(cls, "__try_to_pin_ve"))
        instance = cls.__new__(cls)
        bound = instance._QorDensity__try_to_pin_ve
        self.assertIs(bound.__self__, instance)
        self.assertEqual(bound.__name__, "__try_to_pin_ve")
        self.assertEqual(bound.__qualname__, "QorDensity.__try_to_pin_ve")

    def test_controller_is_what_policy_controller_returned(self):
        controller = QD.QorDensity.__dict__["controller"]
        self.assertTrue(getattr(controller, "is_controller", False))
        wrapped = controller.__wrapped__
        self.assertEqual((wrapped.__name__, wrapped.__qualname__, wrapped.__module__),
                         ("controller", "QorDensity.controller", "QorDensity"))


class FunctionObjectTest(unittest.TestCase):
    def test_attributes(self):
        cases = [
            (QD.QorDensity.VERef.get_name, "get_name", "QorDensity.VERef.get_name"),
            (QD.QorDensity.Numa.__dict__["numa_id"].fget, "numa_id", "QorDensity.Numa.numa_id"),
            (QD.QorDensity.__dict__["_QorDensity__try_to_pin_ve"], "__try_to_pin_ve",
             "QorDensity.__try_to_pin_ve"),
            (QD.QorDensity.ve_activated, "ve_activated", "QorDensity.ve_activated"),
        ]
        for function, name, qualname in cases:
            with self.subTest(qualname=qualname):
                self.assertEqual(function.__name__, name)
                self.assertEqual(function.__qualname__, qualname)
                self.assertEqual(function.__module__, "QorDensity")
                self.assertIsNone(function.__doc__)
                self.assertIsNone(function.__defaults__)
                self.assertIsNone(function.__kwdefaults__)
                self.assertEqual(function.__annotations__, {})

    def test_binding(self):
        VERef = QD.QorDensity.VERef
        record = VERef.__new__(VERef)
        record._node_id = 3
        self.assertIs(VERef.__dict__["get_name"], VERef.get_name)
        bound = record.numa_configured
        self.assertIs(bound.__self__, record)
        self.assertIs(bound.__func__, VERef.numa_configured)
        self.assertEqual(VERef.__dict__["node_id"].fget(record), 3)
        self.assertEqual(VERef.__dict__["node_id"].fget(self=record), 3)

    def test_argument_errors_word_as_python_functions(self):
        policy_cls = QD.QorDensity
        instance = policy_cls.__new__(policy_cls)
        cases = [
            (lambda: policy_cls.try_to_pin_ve(), "try_to_pin_ve() missing 3 required positional arguments: "
                                                 "'self', 've_name', and 'action'"),
            (lambda: instance.try_to_pin_ve("a"), "try_to_pin_ve() missing 1 required positional argument: "
                                                  "'action'"),
            (lambda: instance.try_to_pin_ve(), "try_to_pin_ve() missing 2 required positional arguments: "
                                               "'ve_name' and 'action'"),
            (lambda: instance.ve_activated(1, 2), "ve_activated() takes 2 positional arguments but 3 were given"),
            (lambda: instance.get_numa_usage(1), "get_numa_usage() takes 1 positional argument but 2 were given"),
            (lambda: instance.ve_activated(vm=1), "ve_activated() got an unexpected keyword argument 'vm'"),
            (lambda: instance.try_to_pin_ve("a", ve_name="b"),
             "try_to_pin_ve() got multiple values for argument 've_name'"),
            (lambda: instance._QorDensity__try_to_pin_ve(),
             "__try_to_pin_ve() missing 2 required positional arguments: 'ver' and 'numa_usage'"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)

    def test_keyword_arguments_reach_the_parameters(self):
        VERef = QD.QorDensity.VERef
        record = VERef.__new__(VERef)
        record._node_id = None
        self.assertIsNone(VERef.__dict__["node_id"].fget(self=record))

    def test_runaway_recursion_raises_recursion_error(self):
        # The constructor reaches the base through the module's QorDensity;
        # rebound to a subclass, super() lands on the same constructor again.
        from unittest import mock

        class Sub(QD.QorDensity):
            pass
        with mock.patch.object(QD, "QorDensity", Sub):
            with self.assertRaises(RecursionError):
                Sub()


class ImportTest(unittest.TestCase):
    def test_single_exported_symbol(self):
        listed = subprocess.run(["nm", "-D", "--defined-only", module_file()], stdout=subprocess.PIPE,
                                text=True, check=True).stdout.split()
        symbols = [word for word in listed[2::3]]
        self.assertEqual(symbols, ["PyInit_QorDensity"])

    def test_second_import_after_success_does_not_run_the_body(self):
        result = support.run_python("""
            import json, sys
            from orvine.ldmgr.policy import Policy
            calls = []
            original = Policy.controller
            Policy.controller = staticmethod(lambda f: calls.append(f) or original(f))
            import QorDensity as first
            assert sys.modules["QorDensity"] is first
            del sys.modules["QorDensity"]
            import QorDensity as second
            print(json.dumps([len(calls), first is second, first.QorDensity is second.QorDensity]))
        """)
        self.assertEqual(result, [1, False, True])

    def test_submodule_of_a_package(self):
        with tempfile.TemporaryDirectory() as root:
            package = os.path.join(root, "hostpolicies")
            os.mkdir(package)
            open(os.path.join(package, "__init__.py"), "w").close()
            shutil.copy(module_file(), package)
            result = support.run_python("""
                import json, sys
                import hostpolicies.QorDensity as m
                cls = m.QorDensity
                print(json.dumps([m.__name__, m.__package__, "hostpolicies.QorDensity" in sys.modules,
                                  "QorDensity" in sys.modules, cls.__module__, cls.VERef.__module__,
                                  cls.Numa.__module__, cls.VERef.get_name.__module__,
                                  cls.Numa.__dict__["numa_id"].fget.__qualname__, cls.__qualname__]))
            """, path=[root])
        self.assertEqual(result, ["hostpolicies.QorDensity", "hostpolicies", True, False,
                                  "hostpolicies.QorDensity", "hostpolicies.QorDensity",
                                  "hostpolicies.QorDensity", "hostpolicies.QorDensity",
                                  "QorDensity.Numa.numa_id", "QorDensity"])

    def test_missing_daemon_module_then_a_second_import_runs_the_body(self):
        with tempfile.TemporaryDirectory() as root:
            daemon = os.path.join(root, "standin")
            shutil.copytree(support.STANDIN, daemon)
            os.rename(os.path.join(daemon, "orvine", "ve_type.py"), os.path.join(root, "ve_type.py"))
            result = support.run_python("""
                import importlib, json, os, shutil, sys
                sys.path.insert(0, %r)
                try:
                    import QorDensity
                except ModuleNotFoundError as error:
                    failure = [type(error).__name__, error.name]
                loaded = ["orvine.util.misc" in sys.modules, "qorpolicies.QorKSMAdvisorPolicy" in sys.modules]
                absent = "QorDensity" not in sys.modules
                shutil.move(%r, %r)
                importlib.invalidate_caches()
                import QorDensity
                print(json.dumps([failure, loaded, absent, QorDensity.QorDensity.__name__]))
            """ % (daemon, os.path.join(root, "ve_type.py"), os.path.join(daemon, "orvine", "ve_type.py")))
        self.assertEqual(result, [["ModuleNotFoundError", "orvine.ve_type"], [True, False], True, "QorDensity"])

    def test_metaclass_conflict_fails_before_any_member_and_leaves_no_entry(self):
        result = support.run_python("""
            import json, sys
            import qorpolicies.QorKSMAdvisorPolicy as ksm
            import orvine.ldmgr.policies.NoOpPolicy as noop
            from orvine.ldmgr.policy import Policy
            made = []
            original = Policy.controller
            Policy.controller = staticmethod(lambda f: made.append(f) or original(f))
            saved = ksm.QorKSMAdvisorPolicy
            ksm.QorKSMAdvisorPolicy = type("Meta1", (type,), {})("QorKSMAdvisorPolicy", (), {})
            noop_saved = noop.NoOpPolicy
            noop.NoOpPolicy = type("Meta2", (type,), {})("NoOpPolicy", (), {})
            try:
                import QorDensity
            except TypeError as error:
                failure = str(error)
            absent = "QorDensity" not in sys.modules
            made_before = len(made)
            ksm.QorKSMAdvisorPolicy, noop.NoOpPolicy = saved, noop_saved
            import QorDensity
            print(json.dumps([failure, absent, made_before, len(made)]))
        """)
        self.assertEqual(result, ["metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                                  "subclass of the metaclasses of all its bases", True, 0, 1])

    def test_prepare_must_return_a_mapping(self):
        result = support.run_python("""
            import json, sys
            import qorpolicies.QorKSMAdvisorPolicy as ksm
            class Odd(type):
                @classmethod
                def __prepare__(meta, name, bases):
                    return 42
            ksm.QorKSMAdvisorPolicy = Odd("QorKSMAdvisorPolicy", (ksm.QorKSMAdvisorPolicy,), {})
            try:
                import QorDensity
            except TypeError as error:
                print(json.dumps([str(error), "QorDensity" in sys.modules]))
        """)
        self.assertEqual(result, ["Odd.__prepare__() must return a mapping, not int", False])

    def test_mro_entries_and_the_metaclass_see_the_namespace(self):
        result = support.run_python("""
            import json
            import qorpolicies.QorKSMAdvisorPolicy as ksm
            seen = {}
            class Recording(type):
                def __new__(meta, name, bases, namespace):
                    seen[name] = list(namespace)
                    return super().__new__(meta, name, bases, namespace)
            real = ksm.QorKSMAdvisorPolicy
            class Entry:
                def __mro_entries__(self, bases):
                    return (Recording("QorKSMAdvisorPolicy", (real,), {}),)
            ksm.QorKSMAdvisorPolicy = Entry()
            import QorDensity
            cls = QorDensity.QorDensity
            print(json.dumps([type(cls).__name__, seen["QorDensity"][:3], seen["QorDensity"][-1],
                              type(cls.__dict__["__orig_bases__"][0]).__name__]))
        """)
        self.assertEqual(result, ["Recording", ["__module__", "__qualname__", "VERef"], "__orig_bases__", "Entry"])


if __name__ == "__main__":
    unittest.main()
