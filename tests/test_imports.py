"""The import hook and module registration: the hook init writes into the builtins, the
import callback, register_module, the scan of loaded modules at start_trace, module bodies
listed by get_new_imports, and breakpoints set before their module was loaded."""
import os
import shutil
import sys
import tempfile
import threading
import types
import unittest

from support import tracer
from support.logfile import LogFile
from support.refcount import refcount_growth
from support.server import Server, DEFAULT_IMPORT

try:
    import __builtin__ as builtins_module
except ImportError:
    import builtins as builtins_module

WAIT = 30  # seconds; only ever reached when something is broken

# A module written afresh for each test that needs one; HOT is the line in its loop.
MODULE = (
    "def work(n):\n"
    "    total = 0\n"
    "    for i in range(n):\n"
    "        total += i\n"
    "    return total\n"
)
HOT = 4


def line_of(marker):
    path = __file__[:-1] if __file__.endswith((".pyc", ".pyo")) else __file__
    with open(path) as f:
        for number, text in enumerate(f, 1):
            if text.rstrip().endswith("# at: " + marker):
                return number
    raise LookupError(marker)


THIS_FILE = os.path.abspath(__file__[:-1] if __file__.endswith((".pyc", ".pyo")) else __file__)


def noisy_callback(module):
    a = 1
    b = a + 1  # at: callback
    return b


def run_free(func, *args):
    """Runs func traced without stepping: only breakpoints stop it."""
    tracer.start_trace()
    tracer.continue_run()
    try:
        return func(*args)
    finally:
        tracer.stop_trace()


class FreshModules(object):
    """Modules in a directory of their own, with names no other test uses, so that every
    import really loads them."""

    count = 0

    def __init__(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="mvimports"))
        self.names = []
        sys.path.insert(0, self.dir)

    def write(self, source=MODULE, package=None):
        FreshModules.count += 1
        name = "mv_fresh_%d_%d" % (os.getpid(), FreshModules.count)
        folder = self.dir if package is None else os.path.join(self.dir, package)
        path = os.path.join(folder, name + ".py")
        with open(path, "w") as f:
            f.write(source)
        self.names.append(name if package is None else package + "." + name)
        invalidate = getattr(__import__("importlib"), "invalidate_caches", None)
        if invalidate is not None:
            invalidate()  # Python 3 caches directory listings
        return self.names[-1], path

    def package(self):
        FreshModules.count += 1
        name = "mv_package_%d_%d" % (os.getpid(), FreshModules.count)
        init = os.path.join(self.dir, name, "__init__.py")
        os.mkdir(os.path.dirname(init))
        open(init, "w").close()
        self.names.append(name)
        return name, init

    def close(self):
        sys.path.remove(self.dir)
        for name in self.names:
            sys.modules.pop(name, None)
        shutil.rmtree(self.dir)


class ImportTestCase(unittest.TestCase):
    def setUp(self):
        self.imports = []
        self.server = Server(import_cb=self.imports.append).init()
        self.fresh = FreshModules()

    def tearDown(self):
        tracer.reset()
        self.fresh.close()

    def stops(self):
        return [(stop.name, stop.lineno) for stop in self.server.stops]


class HookTest(ImportTestCase):
    def test_init_writes_the_hook_into_the_builtins(self):
        hook = getattr(builtins_module, "__import__")
        self.assertIs(hook, tracer.__import__)
        self.assertEqual(hook.__module__, builtins_module.__name__)
        self.assertIsNone(hook.__doc__)
        # Everything the interpreter's function takes passes through.
        self.assertIs(hook("os"), os)
        self.assertIs(hook("os.path"), os)
        self.assertIs(hook(name="os.path", fromlist=["join"]), os.path)
        self.assertRaises(ImportError, hook, "mv_no_such_module_anywhere")
        name, _ = self.fresh.write()
        self.assertEqual(__import__(name).work(3), 3)

    def test_default_import_that_is_the_hook_is_refused(self):
        args = list(self.server.init_args)
        args[9] = tracer.__import__
        setattr(builtins_module, "__import__", DEFAULT_IMPORT)
        try:
            with self.assertRaises(AssertionError) as caught:
                tracer.init(*args)
            self.assertEqual(str(caught.exception), "The default import hook cannot be equal to our import hook")
            self.assertIs(getattr(builtins_module, "__import__"), DEFAULT_IMPORT)
        finally:
            setattr(builtins_module, "__import__", tracer.__import__)
        # init did its other steps, and the hook goes on importing through the interpreter's
        # function: it did not take itself as the function to call.
        self.assertEqual(tracer.set_break("x.py", 1, 1, 0, None, 0), 1)
        name, _ = self.fresh.write()
        self.assertEqual(__import__(name).work(3), 3)

    def test_init_again_with_the_import_function_of_the_builtins(self):
        # What a debug server that initialises again passes: the builtins hold the hook by now.
        args = list(self.server.init_args)
        args[9] = getattr(builtins_module, "__import__")
        self.assertIs(args[9], tracer.__import__)
        with self.assertRaises(AssertionError) as caught:
            tracer.init(*args)
        self.assertEqual(str(caught.exception), "The default import hook cannot be equal to our import hook")
        self.assertIs(getattr(builtins_module, "__import__"), tracer.__import__)
        # The earlier import function is kept: the process's imports go on working, through
        # the hook, traced or not.
        name, _ = self.fresh.write()
        self.assertEqual(__import__(name).work(3), 3)
        tracer.start_trace()
        try:
            name, _ = self.fresh.write()
            self.assertEqual(__import__(name).work(4), 6)
        finally:
            tracer.stop_trace()

    def test_import_while_tracing_off_is_passed_through(self):
        name, path = self.fresh.write()
        __import__(name)
        self.assertEqual(self.imports, [])
        self.assertEqual(tracer.get_new_imports(), [])

    def test_breakpoint_set_before_import_stops_once_imported(self):
        name, path = self.fresh.write()
        bp = tracer.set_break(path, HOT, 1, 0, "i == 2", 0)

        def body():
            del self.imports[:]  # the scan of start_trace reported every loaded module
            return __import__(name).work(4)

        self.assertEqual(run_free(body), 6)
        self.assertEqual(self.stops(), [("work", HOT)])
        # The import machinery's own imports go through the hook too.
        self.assertEqual([m.__name__ for m in self.imports].count(name), 1)
        self.assertEqual(tracer.get_breaks(path, HOT), [(bp, 1, 0, "i == 2", 0, 4)])
        # Its body ran once: listed once, and the list starts afresh.
        self.assertEqual(tracer.get_new_imports(), [path])
        self.assertEqual(tracer.get_new_imports(), [])

    def test_dotted_import_hands_over_the_package(self):
        package, init_path = self.fresh.package()
        name, path = self.fresh.write(package=package)
        tracer.set_break(path, HOT, 1, 0, None, 0)

        def body():
            del self.imports[:]
            top = __import__(name)
            return getattr(top, name.split(".")[1]).work(1)

        run_free(body)
        names = [m.__name__ for m in self.imports]
        self.assertEqual(names.count(package), 1)
        self.assertNotIn(name, names)
        self.assertEqual(self.stops(), [("work", HOT)])
        self.assertEqual(sorted(tracer.get_new_imports()), sorted([init_path, path]))

    def test_import_callback_is_not_entered_again(self):
        outer, _ = self.fresh.write()
        inner, _ = self.fresh.write()
        seen = []

        def callback(module):
            seen.append(module.__name__)
            if module.__name__ == outer:
                __import__(inner)

        def body():
            tracer.set_import_cb(callback)
            __import__(outer)

        run_free(body)
        self.assertEqual([n for n in seen if n.startswith("mv_fresh")], [outer])
        self.assertIn(inner, sys.modules)

    def test_set_import_cb(self):
        first, _ = self.fresh.write()
        second, _ = self.fresh.write()
        third, _ = self.fresh.write()
        tracer.set_import_cb(None)
        run_free(__import__, first)
        self.assertEqual(self.imports, [])
        # Any object is taken; one that cannot be called fails at each call, and the
        # import goes on.
        tracer.set_import_cb(5)
        self.assertEqual(run_free(__import__, second).work(2), 1)
        seen = []
        tracer.set_import_cb(seen.append)
        run_free(__import__, third)
        self.assertIn(third, [m.__name__ for m in seen])
        self.assertRaises(TypeError, tracer.set_import_cb)

    def test_failing_callback_does_not_reach_the_program(self):
        def callback(module):
            raise ValueError("import callback")

        name, _ = self.fresh.write()
        tracer.set_import_cb(callback)
        self.assertEqual(run_free(lambda: __import__(name).work(3)), 3)

    def test_stop_trace_logs_the_import_counts(self):
        log = LogFile()
        Server(log=log).init()
        name, _ = self.fresh.write()
        run_free(__import__, name)
        lines = log.lines()
        calls = [l for l in lines if l.endswith(" IMPORT HOOK CALLS WERE MADE\n")]
        unique = [l for l in lines if l.endswith(" UNIQUE IMPORTS WERE MADE\n")]
        self.assertEqual(len(calls), 1)
        self.assertEqual(len(unique), 1)
        self.assertTrue(int(calls[0].split()[0]) >= 1)
        self.assertTrue(int(unique[0].split()[0]) >= 1)

    def test_get_new_imports_after_reset(self):
        name, _ = self.fresh.write()
        run_free(__import__, name)
        tracer.reset()
        self.assertEqual(tracer.get_new_imports(), [])

    def test_doc_strings(self):
        docs = {
            "get_new_imports": "Used to obtain list of full path names for modules that have been\nloaded or "
                               "reloaded since the last call to this function.  Also clears\nthe table of new "
                               "loaded/reloaded modules to blank.",
            "set_import_cb": "Set the callback called when a module is imported (may be None)",
            "register_module": "Register module with the debugger",
        }
        for name, doc in docs.items():
            self.assertEqual(getattr(tracer, name).__doc__, doc, name)


class RegistrationTest(ImportTestCase):
    def test_register_module(self):
        name, path = self.fresh.write()
        module = __import__(name)  # tracing off: not noticed
        bp = tracer.set_break(path, HOT, 1, 0, None, 0)
        self.assertEqual(tracer.register_module(module), path)
        self.assertEqual(self.imports, [module])
        run_free(module.work, 2)
        self.assertEqual(self.stops(), [("work", HOT)] * 2)

    def test_register_module_without_a_file(self):
        bare = types.ModuleType("mv_bare_module")
        self.assertIsNone(tracer.register_module(bare))
        self.assertIsNone(tracer.register_module(42))
        # The callback hears of both all the same.
        self.assertEqual(self.imports, [bare, 42])
        self.assertRaises(TypeError, tracer.register_module)
        self.assertRaises(TypeError, tracer.register_module, bare, bare)

    def test_register_module_reports_a_failing_callback(self):
        def callback(module):
            raise ValueError("import callback")

        name, path = self.fresh.write()
        module = __import__(name)
        tracer.set_import_cb(callback)
        self.assertRaises(ValueError, tracer.register_module, module)

    def test_module_file_name_too_long(self):
        long_name = os.path.join(self.fresh.dir, "d" * 40000 + ".py")
        module = types.ModuleType("mv_long_file")
        module.__file__ = long_name
        bp = tracer.set_break(long_name, 1, 1, 0, None, 0)
        self.assertIsNone(tracer.register_module(module))
        code = compile("x = 1\n", long_name, "exec")

        def body():
            exec(code, {})

        run_free(body)
        self.assertEqual(self.server.stops, [])
        self.assertEqual(tracer.get_breaks(long_name, 1), [(bp, 1, 0, None, 0, 0)])

    def test_scan_at_start_trace(self):
        name, path = self.fresh.write()
        module = __import__(name)
        bp = tracer.set_break(path, HOT, 1, 0, None, 0)
        sys.modules["mv_none_entry"] = None
        try:
            tracer.start_trace()
            tracer.continue_run()
            try:
                self.assertIn(module, self.imports)
                self.assertIn(sys, self.imports)
                self.assertFalse([m for m in self.imports if not isinstance(m, types.ModuleType)])
                module.work(1)
            finally:
                tracer.stop_trace()
        finally:
            del sys.modules["mv_none_entry"]
        self.assertEqual(self.stops(), [("work", HOT)])

    def test_callback_stops_only_at_breakpoints(self):
        # While the import callback runs, stepping does not stop (register_module runs it
        # traced); a breakpoint does.
        name, _ = self.fresh.write()
        module = __import__(name)
        tracer.set_break(THIS_FILE, line_of("callback"), 1, 0, None, 0)
        tracer.set_import_cb(noisy_callback)
        self.server.on_stop = lambda stop: tracer.step_into()

        def body():
            tracer.register_module(module)
            return 1

        self.server.run(body)
        self.assertEqual([s.lineno for s in self.server.stops if s.name == "noisy_callback"], [line_of("callback")])
        self.assertTrue([s for s in self.server.stops if s.name == "body"])


class SpellingTest(ImportTestCase):
    """A breakpoint given under another name of its module's file stops in the module."""

    def check(self, spell, load=lambda name, path: __import__(name)):
        name, path = self.fresh.write()
        bp = tracer.set_break(spell(path), HOT, 1, 0, None, 0)
        self.server.stops = []
        run_free(lambda: load(name, path).work(2))
        self.assertEqual(self.stops(), [("work", HOT)] * 2, spell(path))
        self.assertEqual(tracer.get_breaks(spell(path), HOT), [(bp, 1, 0, None, 0, 2)])

    def test_spellings(self):
        link = self.fresh.dir + "_link"
        os.symlink(self.fresh.dir, link)
        try:
            spellings = [
                lambda p: os.path.join(link, os.path.basename(p)),
                lambda p: os.path.relpath(p),
                lambda p: p + "c",
                lambda p: p + "o",
            ]
            for spell in spellings:
                self.check(spell)
        finally:
            os.remove(link)

    def test_matched_by_the_break_test_itself(self):
        # No import at all: the code's own file is entered when its line is tested.
        def load(name, path):
            with open(path) as f:
                code = compile(f.read(), path, "exec")
            namespace = {}
            exec(code, namespace)
            return Namespace(namespace)

        self.check(os.path.relpath, load)


class Namespace(object):
    def __init__(self, d):
        self.__dict__.update(d)


class ThreadImportTest(ImportTestCase):
    def test_thread_started_after_tracing_imports_and_stops(self):
        name, path = self.fresh.write()
        tracer.set_break(path, HOT, 1, 0, None, 0)
        results = {}

        def worker():
            results["value"] = __import__(name).work(2)

        threading.settrace(tracer.bootstrap_new_thread)
        tracer.start_trace()
        try:
            t = threading.Thread(target=worker, name="importer")
            t.start()
            t.join(WAIT)
        finally:
            threading.settrace(None)
            tracer.stop_trace()
        self.assertEqual(results["value"], 1)
        self.assertEqual([(s.thread, s.name, s.lineno) for s in self.server.stops], [("importer", "work", HOT)] * 2)

    def test_thread_without_a_trace_function_is_taken_up_by_its_import(self):
        name, path = self.fresh.write()
        tracer.set_break(path, HOT, 1, 0, None, 0)
        go = threading.Event()
        results = {}

        def worker():
            go.wait(WAIT)
            results["value"] = __import__(name).work(2)

        t = threading.Thread(target=worker, name="late")
        t.start()
        tracer.start_trace()
        try:
            go.set()
            t.join(WAIT)
        finally:
            tracer.stop_trace()
        self.assertEqual(results["value"], 1)
        self.assertEqual([(s.thread, s.name, s.lineno) for s in self.server.stops], [("late", "work", HOT)] * 2)


@unittest.skipUnless(hasattr(sys, "gettotalrefcount"), "needs a debug interpreter")
class ReferenceTest(ImportTestCase):
    def test_hook_and_registration_keep_no_references(self):
        name, path = self.fresh.write()
        module = __import__(name)
        tracer.set_break(path, HOT, 1, 0, None, 0)

        def once():
            run_free(lambda: (__import__("os"), __import__(name), tracer.register_module(module)))
            del self.imports[:]
            del self.server.hooks[:]
            tracer.get_new_imports()

        self.assertLess(refcount_growth(once, 2, 20), 10)


if __name__ == "__main__":
    unittest.main()
