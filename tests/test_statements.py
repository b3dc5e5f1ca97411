"""The module's imports and `with` statements behave as the interpreter's
own statements: where __import__ comes from, the failed from-import of a
module without a text __name__, and how a `with` chains the exceptions of
its body and of __exit__. Each is compared with the same statement run in
Python."""

import os
import sys
import tempfile
import unittest

from tests import fakes, support

QD = support.import_module()

# The daemon's imports of the module body, as a Python module would write them.
DAEMON_IMPORTS = """\
from orvine.host import Host
from orvine.ldmgr.policies.NoOpPolicy import NoOpPolicy
from orvine.ldmgr.policy import Policy
from orvine.util.misc import parse_range_list
from orvine.ve_type import VE_TYPE_SERVICE
from qorpolicies.QorKSMAdvisorPolicy import QorKSMAdvisorPolicy
"""

# Stands in for orvine.host: while a module that imports it is being made,
# it gives that module an attribute __import__ that must not be used.
SHADOW_HOST = """\
import sys
import orvine


def _hijack(*args, **kwargs):
    orvine.hijack_log.append(["used", args[0]])
    raise ImportError("the module attribute __import__ was used")


for _name in ("twin", "QorDensity"):
    if _name in sys.modules and not hasattr(sys.modules[_name], "__import__"):
        sys.modules[_name].__import__ = _hijack
        orvine.hijack_log.append(["set", _name])


class Host:
    pass
"""


def write(path, text):
    with open(path, "w") as out:
        out.write(text)


class ImportStatementTest(unittest.TestCase):
    def test_a_module_attribute_named___import___is_not_used(self):
        with tempfile.TemporaryDirectory() as root:
            shadow = os.path.join(root, "shadow")
            os.mkdir(shadow)
            write(os.path.join(shadow, "host.py"), SHADOW_HOST)
            write(os.path.join(root, "twin.py"), DAEMON_IMPORTS)
            result = support.run_python("""
                import json, sys
                import orvine
                orvine.__path__.insert(0, %r)
                orvine.hijack_log = []
                import twin
                del sys.modules["orvine.host"]  # so that the module body runs the shadow again
                try:
                    import QorDensity
                    outcome = ["imported", QorDensity.Host is sys.modules["orvine.host"].Host,
                               QorDensity.__import__.__name__]
                except ImportError as error:
                    outcome = ["failed", str(error)]
                print(json.dumps([orvine.hijack_log, outcome]))
            """ % shadow, path=[root])
        self.assertEqual(result, [[["set", "twin"], ["set", "QorDensity"]], ["imported", True, "_hijack"]])

    def test_without___import___in_the_builtins(self):
        result = support.run_python("""
            import builtins, importlib, json, sys
            saved = builtins.__import__
            del builtins.__import__
            outcomes = []
            for run in (lambda: exec("from random import shuffle", {}),
                        lambda: importlib.import_module("QorDensity")):
                try:
                    run()
                    outcomes.append("imported")
                except BaseException as error:
                    outcomes.append([type(error).__name__, list(error.args)])
            builtins.__import__ = saved
            print(json.dumps([outcomes, "QorDensity" in sys.modules]))
        """)
        python, module = result[0]
        self.assertEqual(python, ["ImportError", ["__import__ not found"]])
        self.assertEqual(module, python)
        self.assertFalse(result[1])

    def test_a_failed_from_import_of_a_module_without_a_text_name(self):
        result = support.run_python("""
            import importlib, json, sys, types
            # Every other daemon module first, so only the odd one is in the way.
            import orvine.host, orvine.ldmgr.policies.NoOpPolicy, orvine.ldmgr.policy
            import orvine.util.misc, qorpolicies.QorKSMAdvisorPolicy

            def failure(run):
                try:
                    run()
                except ImportError as error:
                    return [type(error).__name__, str(error), error.name, error.path]
                return "imported"

            def python_import():
                from orvine.ve_type import VE_TYPE_SERVICE

            results = []
            for odd in (types.SimpleNamespace(__name__=5), types.SimpleNamespace()):
                sys.modules["orvine.ve_type"] = odd
                results.append([failure(python_import),
                                failure(lambda: importlib.import_module("QorDensity")),
                                "QorDensity" in sys.modules])
            print(json.dumps(results))
        """)
        expected = ["ImportError",
                    "cannot import name 'VE_TYPE_SERVICE' from '<unknown module name>' (unknown location)",
                    None, None]
        for case, (python, module, left_behind) in zip(("__name__ is 5", "no __name__"), result):
            with self.subTest(case):
                self.assertEqual(python, expected)
                self.assertEqual(module, python)
                self.assertFalse(left_behind)


class Boom(Exception):
    pass


def chain(exc):
    """The messages along exc's __context__ chain; "<cycle>" ends a cycle."""
    messages, seen = [], set()
    while exc is not None:
        if id(exc) in seen:
            messages.append("<cycle>")
            break
        seen.add(id(exc))
        messages.append(str(exc))
        exc = exc.__context__
    return messages


def python_with(lock, body):
    with lock:
        raise body


class BadTruth:
    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


class WithStatementTest(unittest.TestCase):
    """The policy's lock in ve_activated, whose body fails in the record's
    constructor, against a Python `with` over the same kind of lock."""

    def setUp(self):
        self.fx, self.policy = fakes.policy_on_one_node(self, QD)

    def through_module(self, lock, body):
        self.policy._ves_lock = lock
        self.policy.ve_activated(self.fx.ve("a", fail={"numa_enforce_settings": body}))

    def run_both(self, make_case):
        """The exception out of each `with` (None when it returned), for a
        new (lock script, body exception) from make_case each time."""
        outcomes = {}
        for where, run in (("python", python_with), ("module", self.through_module)):
            script, body = make_case()
            lock = fakes.ScriptedLock(self.fx.log, script)
            try:
                run(lock, body)
                outcomes[where] = None
            except Boom as exc:
                outcomes[where] = exc
            self.assertFalse(lock.locked())
        return outcomes

    def test_exceptions_out_of_exit_chain_as_the_interpreter_chains_them(self):
        def exit_raises():
            def script(exc_type, exc_value, tb):
                raise Boom("exit")
            return script, Boom("body")

        def exit_reraises_the_body_exception():
            def script(exc_type, exc_value, tb):
                raise exc_value
            return script, Boom("body")

        def exit_raises_what_the_body_was_raised_during():
            earlier = Boom("earlier")
            body = Boom("body")
            body.__context__ = earlier

            def script(exc_type, exc_value, tb):
                raise earlier
            return script, body

        def exit_raises_while_handling_its_own():
            def script(exc_type, exc_value, tb):
                try:
                    raise Boom("inner")
                except Boom:
                    raise Boom("exit")
            return script, Boom("body")

        def truth_test_of_the_result_raises():
            return (lambda *exc_info: BadTruth(Boom("truth"))), Boom("body")

        cases = [
            (exit_raises, ["exit", "body"]),
            (exit_reraises_the_body_exception, ["body"]),
            (exit_raises_what_the_body_was_raised_during, ["earlier", "body"]),
            (exit_raises_while_handling_its_own, ["exit", "inner", "body"]),
            (truth_test_of_the_result_raises, ["truth", "body"]),
        ]
        for make_case, expected in cases:
            with self.subTest(make_case.__name__):
                outcomes = self.run_both(make_case)
                self.assertEqual(chain(outcomes["python"]), expected)
                self.assertEqual(chain(outcomes["module"]), expected)

    def test_exit_sees_the_body_exception_as_the_one_being_handled(self):
        for where, run in (("python", python_with), ("module", self.through_module)):
            with self.subTest(where):
                lock = fakes.ScriptedLock(self.fx.log)
                body = Boom("body")
                with self.assertRaises(Boom):
                    run(lock, body)
                (exc_type, exc_value, tb), = lock.exits
                self.assertIs(exc_value, body)
                self.assertEqual(lock.exc_infos, [(exc_type, exc_value, tb)])
                self.assertEqual(sys.exc_info(), (None, None, None))

    def test_the_exception_being_handled_comes_back_after_exit(self):
        for where, run in (("python", python_with), ("module", self.through_module)):
            with self.subTest(where):
                lock = fakes.ScriptedLock(self.fx.log, lambda *exc_info: True)
                body, outer = Boom("body"), Boom("outer")
                try:
                    raise outer
                except Boom:
                    self.assertIsNone(run(lock, body))
                    self.assertIs(sys.exc_info()[1], outer)
                self.assertIs(lock.exc_infos[0][1], body)
                self.assertIs(body.__context__, outer)
                self.assertEqual(sys.exc_info(), (None, None, None))


if __name__ == "__main__":
    unittest.main()
