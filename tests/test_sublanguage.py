"""Sub-language hooks, with a real sub-language: the toy language of fixtures.toylang, whose
functions are code objects compiled with the toy file's name and run by its runtime in
Python, and the debug server's hook for it (support.toyhook). Breakpoints on toy lines,
stepping through toy lines, exceptions at toy positions, the frames of the language's
implementation hidden, and hooks whose methods fail or answer in the wrong shape."""
import os
import subprocess
import sys
import threading
import types
import unittest
import weakref

from fixtures import toylang
from support import tracer
from support.child import run_child
from support.logfile import LogFile
from support.server import Server
from support.toyhook import RUN_CODE, STEP_INTO, STEP_OUT, STEP_OVER, NOT_STEPPING, ToyHook

PROG = toylang.toy_path("prog.toy")
LIB = toylang.toy_path("lib.toy")
WAIT = 10


def line(text, nth=1, path=PROG):
    return toylang.line_of(path, text, nth)


def tid():
    return tracer.get_current_tstate_id()


def in_implementation(frame):
    return os.path.abspath(frame.f_code.co_filename).startswith(toylang.IMPL_PREFIX)


def toy_stop(stop):
    """A stop in a toy frame as (event, toy function, toy line), else None."""
    if stop.frame.f_code.co_filename not in (PROG, LIB):
        return None
    return (stop.kind, stop.name, stop.lineno)


def noop():
    return None


# A folder of Python code that is not the toy's implementation, for module-path prefixes of
# the tests' own (its files need not exist).
OTHER_DIR = os.path.join(os.path.dirname(toylang.IMPL_PREFIX.rstrip(os.sep)), "other-code") + os.sep


def function_of_file(filename, host):
    """A new function whose code is of the file `filename`; it calls host."""
    namespace = {}
    exec(compile("def f(k):\n    return host(k)\n", filename, "exec"), {"host": host}, namespace)
    return namespace["f"]


class ToyTestCase(unittest.TestCase):
    exception_mode = 0

    def setUp(self):
        self.log = LogFile()
        self.server = Server(exception_mode=self.exception_mode, log=self.log, import_cb=self.imported).init()
        self.hook = ToyHook()
        self.host_calls = []
        self.on_host = None
        self.runtime = toylang.Runtime(builtins={"host": self.host})
        self.runtime.load(PROG)

    def tearDown(self):
        tracer.stop_trace()
        tracer.reset()

    def imported(self, module):
        pass

    def host(self, k):
        """The builtin "host" of the toy program: runs the test's on_host in the middle of
        the toy's work."""
        self.host_calls.append(k)
        if self.on_host is not None:
            return self.on_host(sys._getframe())
        return None

    def run_toy(self, actions, name, *args):
        """Runs a toy function traced; at the n-th stop in a toy frame runs actions[n] (the
        last one repeats): "cont", "into", "over", "out" or None (leave the stepping as it
        is), telling the hook about the step. Stops elsewhere continue. Answers the result
        and the toy stops."""
        seen = []

        def on_stop(stop):
            where = toy_stop(stop)
            if where is None:
                self.assertFalse(in_implementation(stop.frame), "stopped in the implementation: %r" % (stop,))
                tracer.continue_run()
                return
            seen.append(where)
            action = actions[min(len(seen), len(actions)) - 1]
            self.hook.step_over_frame = stop.frame if action == "over" else None
            if action == "cont":
                tracer.continue_run()
            elif action == "into":
                tracer.step_into()
            elif action == "over":
                tracer.step_over()
            elif action == "out":
                tracer.step_out()

        self.server.on_stop = on_stop
        result = self.traced(self.runtime.run, name, *args)
        return result, seen

    def traced(self, function, *args):
        tracer.start_trace()
        try:
            return function(*args)
        finally:
            tracer.stop_trace()

    def register(self, hook=None):
        tracer.register_sub_language_hook(self.hook if hook is None else hook)

    def set_break(self, text, nth=1, cond=None, ignore=0, path=PROG, temporary=0):
        return tracer.set_break(path, line(text, nth, path), 1, temporary, cond, ignore)

    def assertLogged(self, text):
        self.assertTrue(text in self.log.text, "not in the log: %r" % text)


class FunctionsTest(ToyTestCase):
    def test_table_rows_and_doc_strings(self):
        self.assertEqual(tracer.register_sub_language_hook.__doc__, "Register a sub-language extension with the debugger")
        self.assertEqual(tracer.sub_language_get_active_hook.__doc__,
                         "Get the active sub language hook in the given thread.  Returns None\n"
                         "when no sub-language implementation is active on the thread's stack.")
        self.assertEqual(tracer.sub_language_get_frame_category.__doc__,
                         "Get the type of the given frame:  Returns 1 if it's a key frame in the active\n"
                         "sub-language implementation, 0 if it's a frame that should be hidden because it\n"
                         "is part of the sub-language implementation but not a key frame, and -1 for\n"
                         "unknown frames.")

    def test_arguments(self):
        frame = sys._getframe()
        self.assertIsNone(tracer.sub_language_get_active_hook(tid()))
        self.assertEqual(tracer.sub_language_get_frame_category(tid(), frame), -1)
        self.register()
        for bad in ("x", None, 12345):
            self.assertIsNone(tracer.sub_language_get_active_hook(bad))
            self.assertEqual(tracer.sub_language_get_frame_category(bad, frame), -1)
        self.assertRaises(TypeError, tracer.register_sub_language_hook)
        self.assertRaises(TypeError, tracer.sub_language_get_active_hook)
        self.assertRaises(TypeError, tracer.sub_language_get_frame_category, tid())
        self.assertRaises(TypeError, tracer.sub_language_get_frame_category, tid(), frame.f_code)

    def test_before_init(self):
        # A fresh interpreter: the functions answer as for a thread without a hook.
        script = ("import sys; sys.path.insert(0, %r); from support import tracer as t; "
                  "f = sys._getframe(); i = t.get_current_tstate_id(); "
                  "print((t.sub_language_get_active_hook(i), t.sub_language_get_frame_category(i, f))); "
                  "t.register_sub_language_hook(object())"
                  % os.path.dirname(os.path.abspath(__file__)))
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = child.communicate()
        self.assertEqual(out.decode().split(), ["(None,", "-1)"])
        # A registration that init would drop is refused.
        self.assertIn("RuntimeError: register_sub_language_hook() called before init()", err.decode())


class BreakpointTest(ToyTestCase):
    def setUp(self):
        ToyTestCase.setUp(self)
        self.register()

    def test_breakpoint_on_a_toy_line_stops_in_its_key_frame(self):
        self.set_break("let r = n * n")
        categories = []

        def on_stop(stop):
            frames = [stop.frame, stop.frame.f_back, sys._getframe()]
            categories.append([tracer.sub_language_get_frame_category(tid(), f) for f in frames])
            categories.append(tracer.sub_language_get_active_hook(tid()))
            tracer.continue_run()

        self.server.on_stop = on_stop
        self.assertEqual(self.traced(self.runtime.run, "main", 3), 5)
        stops = [toy_stop(s) for s in self.server.stops]
        self.assertEqual(stops, [("line", "square", line("let r = n * n"))] * 3)
        # The key frame, the runtime's frame that called it (hidden), and this test's frame.
        self.assertEqual(categories[0], [1, 0, -1])
        self.assertIs(categories[1], self.hook)
        self.assertIn(("_TranslateFrame", "square", 0), self.hook.calls)
        self.assertIn(("_StopHere", "square", 1, STEP_OVER), self.hook.calls)
        self.assertIsNone(tracer.sub_language_get_active_hook(tid()))

    def test_only_the_translated_name_matches(self):
        # Another name of the same file matches the code's file the ordinary way, never a
        # toy frame's translated name.
        alias = os.path.join(toylang.TOY_DIR, os.pardir, "toy", "prog.toy")
        tracer.set_break(alias, line("let r = n * n"), 1, 0, None, 0)
        self.assertEqual(self.run_toy(["cont"], "twice", 2)[1], [])
        ToyTestCase.setUp(self)  # a new init: no hook registered
        tracer.set_break(alias, line("let r = n * n"), 1, 0, None, 0)
        self.assertEqual(len(self.run_toy(["cont"], "twice", 2)[1]), 2)

    def test_hook_that_declines_leaves_counts_alone(self):
        self.set_break("let r = n * n")
        self.hook.step_over_frame = object()  # declines every breakpoint
        self.server.on_stop = lambda stop: tracer.continue_run()
        self.traced(self.runtime.run, "twice", 2)
        self.assertEqual(self.server.stops, [])
        self.assertEqual(tracer.get_breaks(PROG, line("let r = n * n"))[0][5], 0)

    def test_condition_in_toy_terms(self):
        # "i = 2" is toy equality; as Python it would not even compile (and so stop at
        # every hit).
        self.set_break("let s = call square(i)", cond="i = 2")
        result, stops = self.run_toy(["cont"], "main", 4)
        self.assertEqual(result, 14)
        self.assertEqual(stops, [("line", "main", line("let s = call square(i)"))])
        self.assertEqual(self.hook.asked("_Eval"), [("_Eval", "i = 2")] * 4)

    def test_each_hit_counts_once(self):
        self.set_break("let r = n * n", ignore=1)
        _, stops = self.run_toy(["cont"], "main", 3)
        self.assertEqual(len(stops), 2)
        self.assertEqual(tracer.get_breaks(PROG, line("let r = n * n"))[0][4:], (0, 3))

    def test_temporary_breakpoint_retires(self):
        bp = self.set_break("let r = n * n", temporary=1)
        changed = []
        self.server.on_stop = lambda stop: (changed.append(stop.changed), tracer.continue_run())
        self.traced(self.runtime.run, "main", 3)
        self.assertEqual(len(self.server.stops), 1)
        self.assertEqual(changed[0][0], [bp])
        self.assertEqual(tracer.get_breaks(PROG, line("let r = n * n")), [])

    def test_call_event_stop(self):
        self.hook.break_on_call.add("square")
        _, stops = self.run_toy(["cont"], "twice", 3)
        self.assertEqual(stops, [("line", "square", line("func square(n)"))] * 2)


class SteppingTest(ToyTestCase):
    def setUp(self):
        ToyTestCase.setUp(self)
        self.register()
        self.set_break("let a = call square(n)")

    def test_step_into(self):
        result, stops = self.run_toy(["into"], "twice", 2)
        self.assertEqual(result, 20)
        sq_r, sq_ret = line("let r = n * n"), line("return r")
        self.assertEqual(stops, [
            ("line", "twice", line("let a = call square(n)")),
            ("line", "square", sq_r), ("line", "square", sq_ret), ("return", "square", sq_ret),
            ("line", "twice", line("let b = call square(a)")),
            ("line", "square", sq_r), ("line", "square", sq_ret), ("return", "square", sq_ret),
            ("line", "twice", line("return a + b")), ("return", "twice", line("return a + b"))])

    def test_step_over(self):
        _, stops = self.run_toy(["over"], "twice", 2)
        self.assertEqual(stops, [
            ("line", "twice", line("let a = call square(n)")), ("line", "twice", line("let b = call square(a)")),
            ("line", "twice", line("return a + b")), ("return", "twice", line("return a + b"))])

    def test_step_out_stops_at_the_return_then_in_the_toy_caller(self):
        tracer.clear_breaks(PROG, line("let a = call square(n)"))
        self.set_break("let r = n * n")
        _, stops = self.run_toy(["out", None, "cont"], "twice", 2)
        self.assertEqual(stops, [
            ("line", "square", line("let r = n * n")), ("return", "square", line("return r")),
            ("line", "twice", line("let b = call square(a)")), ("line", "square", line("let r = n * n"))])
        self.assertEqual(self.hook.asked("_GetStepOutFrame"), [("_GetStepOutFrame", "square")])

    def test_return_of_a_toy_frame_is_the_hooks_to_stop(self):
        # Stepping out of a key frame, its return stops only when the hook says so.
        tracer.clear_breaks(PROG, line("let a = call square(n)"))
        self.set_break("let r = n * n")
        self.hook.stop_at_step_out_return = False
        _, stops = self.run_toy(["out", "cont"], "twice", 2)
        self.assertEqual(stops, [("line", "square", line("let r = n * n")), ("line", "twice", line("let b = call square(a)")),
                                 ("line", "square", line("let r = n * n"))])

    def test_step_out_of_the_entry_function_stops_after_the_toy_run(self):
        _, stops = self.run_toy(["out", None, "cont"], "twice", 2)
        self.assertEqual(stops, [("line", "twice", line("let a = call square(n)")),
                                 ("return", "twice", line("return a + b"))])
        # No toy caller: the step out stopped at the next event outside the toy.
        self.assertEqual(toy_stop(self.server.stops[-1]), None)
        self.assertEqual(self.server.stops[-1].name, "traced")

    def test_step_kinds(self):
        # The kinds the hook is asked with between one stop and the next. With no
        # breakpoint left, only the stop decision asks it.
        commands = ["into", "over", "out", "cont"]
        kinds = []

        def on_stop(stop):
            if not kinds:
                tracer.clear_all_breaks()
            else:
                kinds[-1].update(c[3] for c in self.hook.asked("_StopHere"))
            del self.hook.calls[:]
            command = commands[len(kinds)]
            kinds.append(set())
            self.hook.step_over_frame = stop.frame if command == "over" else None
            getattr(tracer, {"into": "step_into", "over": "step_over", "out": "step_out",
                             "cont": "continue_run"}[command])()

        self.server.on_stop = on_stop
        self.traced(self.runtime.run, "twice", 2)
        kinds[-1].update(c[3] for c in self.hook.asked("_StopHere"))
        self.assertEqual(kinds, [{STEP_INTO}, {STEP_OVER}, {STEP_OUT}, {NOT_STEPPING}])

    def test_step_over_from_a_plain_frame_is_no_toy_step(self):
        tracer.clear_all_breaks()
        seen = []

        def on_host(frame):
            tracer.stop()
            return None

        def on_stop(stop):
            seen.append((stop.kind, stop.name))
            self.assertFalse(in_implementation(stop.frame), stop)
            if stop.name == "outer":
                tracer.continue_run()
            else:
                del self.hook.calls[:]
                tracer.step_over()

        self.on_host = on_host
        self.server.on_stop = on_stop
        self.traced(self.runtime.run, "outer", 1)
        # Out of the host's Python code, through the runtime, to the toy caller's next line.
        self.assertEqual(seen, [("line", "on_host"), ("return", "on_host"), ("return", "host"), ("line", "outer")])
        self.assertIn(("_StopHere", "outer", 1, NOT_STEPPING), self.hook.calls)


class ExceptionTest(ToyTestCase):
    def setUp(self):
        ToyTestCase.setUp(self)
        self.register()
        self.fail_line = line('fail "too big"')
        self.position = (self.fail_line, toylang.column_of(PROG, self.fail_line))

    def exception_stops(self, name, *args):
        self.server.on_stop = lambda stop: tracer.continue_run()
        del self.server.stops[:]
        tracer.start_trace()
        try:
            self.runtime.run(name, *args)
        except toylang.ToyError:
            pass
        else:
            self.fail("no ToyError")
        finally:
            tracer.stop_trace()
        for stop in self.server.stops:
            self.assertFalse(in_implementation(stop.frame), stop)
        return [s for s in self.server.stops if toy_stop(s) is not None]

    def test_reported_at_the_toy_position(self):
        stops = self.exception_stops("guarded", 3)
        self.assertEqual(toy_stop(stops[0]), ("exception", "check", self.fail_line))
        self.assertTrue(isinstance(stops[0].arg[1], toylang.ToyError))
        self.assertIn(("_TranslateFrame", "check", 1), self.hook.calls)
        # Ignoring the toy position drops every report of it; the line alone does not.
        tracer.ignore_exception_loc(PROG, self.fail_line, 1)
        self.assertNotEqual(self.exception_stops("guarded", 3), [])
        tracer.ignore_exception_loc(PROG, self.position, 1)
        self.assertEqual(self.exception_stops("guarded", 3), [])

    def test_hook_declines(self):
        self.hook.report_exceptions = False
        self.assertEqual(self.exception_stops("guarded", 3), [])

    def test_untranslatable_frame_is_reported_at_its_own_line(self):
        class Hook(ToyHook):
            def _TranslateFrame(self, frame, flag):
                raise KeyError("no translation")

        ToyTestCase.setUp(self)
        self.register(Hook())
        tracer.ignore_exception_loc(PROG, self.fail_line, 1)
        self.assertEqual(self.exception_stops("guarded", 3), [])
        self.assertLogged("KeyError")

    def test_raised_in_the_implementation_is_not_reported(self):
        tracer.set_exception_mode(1)
        stops = self.exception_stops("missing")
        self.assertEqual(stops, [])
        # Once the marker frame has been left, the exception is an ordinary one.
        self.assertEqual([s.name for s in self.server.stops], ["exception_stops"])


class ActivationTest(ToyTestCase):
    def setUp(self):
        ToyTestCase.setUp(self)
        self.register()

    def active_in_host(self, name, *args):
        active = []
        self.on_host = lambda frame: active.append(tracer.sub_language_get_active_hook(tid()))
        self.traced(self.runtime.run, name, *args)
        return active

    def test_active_from_marker_call_to_its_return(self):
        self.assertIsNone(tracer.sub_language_get_active_hook(tid()))
        self.assertEqual(self.active_in_host("outer", 1), [self.hook])
        self.assertIsNone(tracer.sub_language_get_active_hook(tid()))
        # Also when the marker frame is left by an exception.
        self.assertRaises(toylang.ToyError, self.traced, self.runtime.run, "guarded", 5)
        self.assertIsNone(tracer.sub_language_get_active_hook(tid()))

    def test_marker_reentered(self):
        other = ToyHook()
        other_entry = lambda: tracer.sub_language_get_active_hook(tid())
        other._GetMarkerFrames = lambda: [other_entry.__code__]
        self.register(other)
        self.set_break("let after = before + 1")
        seen = []

        def on_host(frame):
            seen.append(other_entry())  # the other hook's marker: changes nothing
            seen.append(self.runtime.run("inner", 5))  # the same marker again
            seen.append(tracer.sub_language_get_active_hook(tid()))

        def on_stop(stop):
            seen.append((toy_stop(stop), tracer.sub_language_get_frame_category(tid(), stop.frame)))
            tracer.continue_run()

        self.on_host = on_host
        self.server.on_stop = on_stop
        tracer.start_trace()
        try:
            self.runtime.run("outer", 1)
            after = tracer.sub_language_get_active_hook(tid())
            seen.append(other_entry())  # the other hook's marker, now on its own
        finally:
            tracer.stop_trace()
        self.assertEqual(seen, [self.hook, 10, self.hook,
                                (("line", "outer", line("let after = before + 1")), 1), other])
        self.assertIsNone(after)

    def test_marker_left_while_untraced(self):
        # Tracing stops inside the toy run; the marker frame returns unseen.
        self.on_host = lambda frame: tracer.stop_trace()
        tracer.start_trace()
        self.runtime.run("outer", 1)
        tracer.start_trace()
        try:
            self.assertIsNone(tracer.sub_language_get_active_hook(tid()))
        finally:
            tracer.stop_trace()

    def test_from_another_thread(self):
        ready, go = threading.Event(), threading.Event()
        found = {}

        def on_host(frame):
            found["tid"] = tid()
            found["frames"] = [frame, frame.f_back, frame.f_back.f_back]
            ready.set()
            go.wait(WAIT)

        def worker():
            self.runtime.run("outer", 1)

        self.on_host = on_host
        threading.settrace(tracer.bootstrap_new_thread)
        tracer.start_trace()
        try:
            thread = threading.Thread(target=worker)
            thread.start()
            self.assertTrue(ready.wait(WAIT))
            other = found["tid"]
            host_frame, call_frame, toy_frame = found["frames"]
            active = tracer.sub_language_get_active_hook(other)
            categories = [tracer.sub_language_get_frame_category(other, f) for f in found["frames"]]
            mine = [tracer.sub_language_get_active_hook(tid()), tracer.sub_language_get_frame_category(tid(), toy_frame)]
            go.set()
            thread.join(WAIT)
            after = tracer.sub_language_get_active_hook(other)
        finally:
            go.set()
            threading.settrace(None)
            tracer.stop_trace()
        self.assertIs(active, self.hook)
        self.assertEqual(toy_frame.f_code.co_name, "outer")
        self.assertEqual(categories, [-1, 0, 1])
        self.assertEqual(mine, [None, -1])
        self.assertIsNone(after)


class LoadingTest(ToyTestCase):
    def run_noops(self, count):
        tracer.start_trace()
        try:
            for _ in range(count):
                noop()
        finally:
            tracer.stop_trace()

    def test_pending_until_every_answer_is_there(self):
        # Each method in turn answers an empty list until it is ready; until then the hook
        # is asked again at every call event, from its markers on.
        class Hook(ToyHook):
            ready = set()

            def _GetMarkerFrames(self):
                answer = ToyHook._GetMarkerFrames(self)
                return answer if "markers" in self.ready else []

            def _GetModulePaths(self):
                answer = ToyHook._GetModulePaths(self)
                return answer if "paths" in self.ready else []

            def _GetSubLanguageFrames(self):
                answer = ToyHook._GetSubLanguageFrames(self)
                return answer if "frames" in self.ready else []

        hook = Hook()
        self.register(hook)
        methods = ("_GetMarkerFrames", "_GetModulePaths", "_GetSubLanguageFrames")
        for step, asked_up_to in (("markers", 1), ("paths", 2), ("frames", 3)):
            before = [len(hook.asked(m)) for m in methods]
            self.run_noops(3)
            grown = [len(hook.asked(m)) - n for m, n in zip(methods, before)]
            for method, more in list(zip(methods, grown))[:asked_up_to]:
                self.assertGreaterEqual(more, 3, (step, method))
            self.assertEqual(grown[asked_up_to:], [0] * (3 - asked_up_to), step)
            hook.ready.add(step)
        self.run_noops(1)
        loaded = [len(hook.asked(m)) for m in methods]
        self.run_noops(3)
        self.assertEqual([len(hook.asked(m)) for m in methods], loaded)

    def test_registered_during_loading_is_taken_in_the_same_pass(self):
        second = ToyHook()

        class Hook(ToyHook):
            def _GetMarkerFrames(self):
                if not self.calls:
                    tracer.register_sub_language_hook(second)
                return ToyHook._GetMarkerFrames(self)

        first = Hook()
        self.register(first)
        self.run_noops(3)
        self.assertEqual(len(first.asked("_GetMarkerFrames")), 1)
        self.assertEqual(len(second.asked("_GetMarkerFrames")), 1)
        self.assertEqual(len(second.asked("_GetSubLanguageFrames")), 1)

    def test_registered_twice(self):
        self.register()
        self.register()
        self.set_break("let r = n * n")
        _, stops = self.run_toy(["cont"], "twice", 2)
        self.assertEqual(len(stops), 2)
        for method in ("_GetMarkerFrames", "_GetModulePaths", "_GetSubLanguageFrames"):
            self.assertEqual(len(self.hook.asked(method)), 2, method)

    def test_key_frames_loaded_again_after_an_import(self):
        self.register()
        self.set_break("let t = n * 3", path=LIB)
        categories = []

        def on_stop(stop):
            categories.append(tracer.sub_language_get_frame_category(tid(), stop.frame))
            tracer.continue_run()

        self.server.on_stop = on_stop
        self.assertEqual(self.traced(self.runtime.run, "importer", 2), 6)
        self.assertEqual([(s.name, s.lineno) for s in self.server.stops], [("triple", line("let t = n * 3", path=LIB))])
        self.assertEqual(categories, [1])
        self.assertGreaterEqual(len(self.hook.asked("_GetSubLanguageFrames")), 2)


class CategoryTest(ToyTestCase):
    def categories_in_host(self, hook):
        """Registers the hook (after a new init) and answers the categories of the host's
        frame, the runtime's frame that called it and the toy frame, from inside host."""
        self.setUp()
        self.register(hook)
        found = []
        self.on_host = lambda frame: found.append(
            [tracer.sub_language_get_frame_category(tid(), f) for f in (frame, frame.f_back, frame.f_back.f_back)])
        self.traced(self.runtime.run, "outer", 1)
        return found[0]

    def test_module_path_prefixes(self):
        prefix = toylang.IMPL_PREFIX
        cases = [
            ([(prefix, 1)], [-1, 0, 1]),
            # The first pair that matches decides.
            ([(prefix + "__init__", 0), (prefix, 1)], [-1, -1, 1]),
            ([("/nowhere/", 1), (prefix, 7)], [-1, 0, 1]),
            # An empty prefix matches every file; key frames stay key frames.
            ([("", 1)], [0, 0, 1]),
        ]
        if sys.platform != "win32" and prefix.upper() != prefix:
            cases.append(([(prefix.upper(), 1)], [-1, -1, 1]))  # letter case counts here
        for paths, expected in cases:
            hook = ToyHook()
            hook._GetModulePaths = lambda paths=paths: list(paths)
            self.assertEqual(self.categories_in_host(hook), expected, paths)

    def test_answer_kept_once_found(self):
        hook = ToyHook()
        self.assertEqual(self.categories_in_host(hook), [-1, 0, 1])
        # Loaded again with other paths: the runtime's code keeps its answer.
        hook._GetModulePaths = lambda: [("/nowhere/", 1)]
        self.register(hook)
        found = []
        self.on_host = lambda frame: found.append(tracer.sub_language_get_frame_category(tid(), frame.f_back))
        self.traced(self.runtime.run, "outer", 1)
        self.assertEqual(found, [0])

    def category_in_toy(self, function):
        """The category of a frame of `function` (see function_of_file), run by the toy as
        its host builtin."""
        found = []
        self.on_host = lambda frame: found.append(tracer.sub_language_get_frame_category(tid(), frame.f_back))
        self.runtime.builtins["host"] = function
        try:
            self.traced(self.runtime.run, "outer", 1)
        finally:
            self.runtime.builtins["host"] = self.host
        return found[0]

    def code_of(self, name):
        return function_of_file(OTHER_DIR + name, self.host)

    def test_stored_paths_read_at_lookup(self):
        # The list the hook answered is kept as it is and read when a code object's answer
        # is first looked up: the debug server can add prefixes to it later. An answer
        # once found stays, whatever the list says later.
        paths = [("/nowhere/", 1)]
        self.hook._GetModulePaths = lambda: paths
        self.register()
        early, late = self.code_of("early.py"), self.code_of("late.py")
        self.assertEqual(self.category_in_toy(early), -1)
        paths.insert(0, (OTHER_DIR, 1))
        self.assertEqual([self.category_in_toy(f) for f in (late, early)], [0, -1])
        del paths[:]
        self.assertEqual([self.category_in_toy(f) for f in (late, early, self.code_of("later.py"))], [0, -1, -1])

    def test_entries_of_another_shape_read_at_lookup(self):
        # An entry that is not a (text, integer) pair when the list is read is skipped with
        # a log line, and the pairs after it decide. On 2.7 a unicode prefix that the
        # default encoding cannot convert is refused as the core's conversion refuses it.
        paths = [(OTHER_DIR, 1)]
        self.hook._GetModulePaths = lambda: paths
        self.register()
        self.assertEqual(self.category_in_toy(self.code_of("loaded.py")), 0)
        refusal = "TypeError: _GetModulePaths must answer"
        non_ascii = (u"/caf\xe9/", 0)
        cases = [None, OTHER_DIR, [OTHER_DIR, 0], (OTHER_DIR,), (0, 0), (OTHER_DIR, "0"), (OTHER_DIR, None),
                 (OTHER_DIR, 2 ** 100), (bytearray(b"/"), 0), non_ascii]
        for n, entry in enumerate(cases):
            paths[:] = [entry, (OTHER_DIR, 1)]
            logged = self.log.text.count(refusal)
            self.assertEqual(self.category_in_toy(self.code_of("case%d.py" % n)), 0, entry)
            refused = 0 if entry is non_ascii and sys.version_info[0] >= 3 else 1
            self.assertEqual(self.log.text.count(refusal) - logged, refused, entry)

    CHANGED_WHILE_READ = """
        import sys
        from fixtures import toylang
        from support import tracer
        from support.server import Server
        from support.toyhook import ToyHook
        from test_sublanguage import OTHER_DIR, function_of_file

        paths = [(OTHER_DIR, 1)]
        changes = []

        class Log(object):
            # Logging a refused entry makes the next change to the list, under its reader.
            def write(self, text):
                if "_GetModulePaths must answer" in text and changes:
                    changes.pop(0)()

            def flush(self):
                pass

        Server(log=Log()).init()
        hook = ToyHook()
        hook._GetModulePaths = lambda: paths
        tracer.register_sub_language_hook(hook)
        runtime = toylang.Runtime()
        runtime.load(toylang.toy_path("prog.toy"))
        found = []

        def host(k):
            found.append(tracer.sub_language_get_frame_category(tracer.get_current_tstate_id(), sys._getframe(1)))

        def category(name):
            runtime.builtins["host"] = function_of_file(OTHER_DIR + name, host)
            tracer.start_trace()
            try:
                runtime.run("outer", 1)
            finally:
                tracer.stop_trace()
            return found.pop()

        sys.stdout.write("loaded %d\\n" % category("loaded.py"))
        cases = [
            # name, the list when it is read, what the first refusal does to it
            ("emptied", [("bad",), (OTHER_DIR, 1)], lambda: paths.__delitem__(slice(None))),
            ("grown", [("bad",), (OTHER_DIR, 1)], lambda: paths.extend([("/nowhere/%d/" % i, 1) for i in range(1000)])),
            ("replaced", [(OTHER_DIR, "bad"), (OTHER_DIR, 1)],
             lambda: paths.__setitem__(slice(None), [("/nowhere/", 1)] * 2 + [(OTHER_DIR, 0)])),
        ]
        for name, entries, change in cases:
            paths[:] = [tuple(list(entry)) for entry in entries]  # pairs that only the list holds
            changes.append(change)
            sys.stdout.write("%s %d\\n" % (name, category(name + ".py")))
    """

    def test_list_changed_while_it_is_read(self):
        # The list is the debug server's, and Python code can run while it is read (the
        # log of a refused entry here): it is read as it is at each step, from the entry
        # after the one refused.
        result = run_child(self.CHANGED_WHILE_READ)
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual(result.out.splitlines(), ["loaded 0", "emptied -1", "grown 0", "replaced -1"])

    def test_key_frame_needs_an_active_hook(self):
        self.register()
        frames = []
        self.on_host = lambda frame: frames.append(frame.f_back.f_back)
        tracer.start_trace()
        try:
            self.runtime.run("outer", 1)
            self.assertIsNone(tracer.sub_language_get_active_hook(tid()))
            self.assertEqual(tracer.sub_language_get_frame_category(tid(), frames[0]), -1)
        finally:
            tracer.stop_trace()

    def test_answer_goes_with_its_code(self):
        # A code object's address can be reused by new code once it is gone: the answer
        # found for the old code must not be given to the new one.
        self.server = Server().init()  # no log: its lines would take the freed memory
        hidden_dir = os.path.join(os.path.dirname(toylang.IMPL_PREFIX.rstrip(os.sep)), "hidden-code") + os.sep
        self.hook._GetModulePaths = lambda: [(hidden_dir, 1)]
        self.register()
        answers = []
        self.on_host = lambda frame: answers.append(tracer.sub_language_get_frame_category(tid(), frame.f_back))

        def run_in_toy(function):
            self.runtime.builtins["host"] = function
            self.runtime.run("outer", 1)

        def make(filename):
            namespace = {}
            exec(compile("def f(k):\n    return host(k)\n", filename, "exec"), {"host": self.host}, namespace)
            return namespace["f"]

        def renamed(function, filename):
            # A copy of the code under another file name, made with as few other objects
            # as can be, so that it can land where the old code was.
            code = function.__code__
            if hasattr(code, "replace"):
                return types.FunctionType(code.replace(co_filename=filename), function.__globals__)
            return make(filename)

        template = make("/elsewhere/template.py")
        tracer.start_trace()
        try:
            for attempt in range(50):
                old = make(hidden_dir + "old.py")
                old_address, old_code = id(old.__code__), weakref.ref(old.__code__)
                del answers[:]
                run_in_toy(old)
                self.runtime.builtins["host"] = self.host
                self.assertEqual(answers, [0])
                del old
                # The path table lets go of code that nothing else holds every few
                # thousand calls.
                for _ in range(40):
                    if old_code() is None:
                        break
                    for _ in range(1000):
                        noop()
                candidates = [renamed(template, "/elsewhere/new.py") for _ in range(400)]
                reused = [f for f in candidates if id(f.__code__) == old_address]
                if old_code() is None and reused:
                    del answers[:]
                    run_in_toy(reused[0])
                    self.assertEqual(answers, [-1])
                    break
            else:
                self.skipTest("no code object was made at a freed code object's address")
        finally:
            tracer.stop_trace()


# 2.7's unicode type (on 3.x this is str, and the tests below ask nothing new).
TEXT = type(u"")


class UnicodeHook(ToyHook):
    """Answers its path prefixes and file names as unicode, as a template language on 2.7
    commonly does."""

    unicode_paths = True
    unicode_names = True

    def _GetModulePaths(self):
        answer = ToyHook._GetModulePaths(self)
        return [(TEXT(prefix), value) for prefix, value in answer] if self.unicode_paths else answer

    def _TranslateFrame(self, frame, flag):
        path, where = ToyHook._TranslateFrame(self, frame, flag)
        return (TEXT(path) if self.unicode_names else path, where)


class UnicodeAnswersTest(ToyTestCase):
    """Text that a hook answers is read as the core reads text everywhere: on 2.7 an ASCII
    unicode object as well as a str."""

    def setUp(self):
        ToyTestCase.setUp(self)
        self.hook = UnicodeHook()

    def test_module_paths_load_and_hide(self):
        self.register()
        found = []
        self.on_host = lambda frame: found.append(
            [tracer.sub_language_get_frame_category(tid(), f) for f in (frame, frame.f_back, frame.f_back.f_back)])
        for _ in range(2):
            self.traced(self.runtime.run, "outer", 1)
        self.assertEqual(found, [[-1, 0, 1]] * 2)
        # Loaded at the first call event, not asked again.
        self.assertEqual(len(self.hook.asked("_GetModulePaths")), 1)

    def test_translated_names(self):
        # The prefixes as str: the hook loads either way, and only the names are at stake.
        self.hook.unicode_paths = False
        self.register()
        self.set_break("let r = n * n")
        _, stops = self.run_toy(["cont"], "twice", 2)
        self.assertEqual(stops, [("line", "square", line("let r = n * n"))] * 2)
        # An exception in a key frame is located at the translated position, which is
        # ignored here; at the Python location it would be reported.
        fail_line = line('fail "too big"')
        tracer.ignore_exception_loc(PROG, (fail_line, toylang.column_of(PROG, fail_line)), 1)
        del self.server.stops[:]
        self.assertRaises(toylang.ToyError, self.traced, self.runtime.run, "guarded", 3)
        self.assertEqual([s for s in self.server.stops if toy_stop(s) is not None], [])
        self.assertIn(("_TranslateFrame", "check", 1), self.hook.calls)


class MisbehavingHookTest(ToyTestCase):
    """Hook methods that raise or answer in another shape: never a crash, never an error
    left for the debuggee; the failure is logged, a loading hook stays pending, a stop test
    that cannot be answered does not stop."""

    def run_with(self, hook, name="twice", *args):
        self.register(hook)
        self.server.on_stop = lambda stop: tracer.continue_run()
        return self.traced(self.runtime.run, name, *(args or (2,)))

    def test_loading_answers(self):
        class BadBool(object):
            def __bool__(self):
                raise ValueError("no truth")
            __nonzero__ = __bool__

        def raises():
            raise ValueError("hook fails")

        cases = [
            ("_GetMarkerFrames", lambda: None),
            ("_GetMarkerFrames", lambda: (RUN_CODE,)),
            ("_GetMarkerFrames", lambda: [RUN_CODE, "not code"]),
            ("_GetMarkerFrames", lambda: [[]]),
            ("_GetMarkerFrames", raises),
            ("_GetModulePaths", lambda: "abc"),
            ("_GetModulePaths", lambda: [toylang.IMPL_PREFIX]),
            ("_GetModulePaths", lambda: [(toylang.IMPL_PREFIX,)]),
            ("_GetModulePaths", lambda: [(1, 1)]),
            ("_GetModulePaths", lambda: [(toylang.IMPL_PREFIX, "1")]),
            ("_GetModulePaths", lambda: [(toylang.IMPL_PREFIX, 2 ** 100)]),
            ("_GetModulePaths", lambda: [(toylang.IMPL_PREFIX, BadBool())]),
            ("_GetModulePaths", raises),
            ("_GetSubLanguageFrames", lambda: {}),
            ("_GetSubLanguageFrames", lambda: [None]),
            ("_GetSubLanguageFrames", raises),
        ]
        for method, answer in cases:
            self.setUp()
            hook = ToyHook()
            asked = []

            def method_answer(answer=answer, asked=asked):
                asked.append(1)
                return answer()

            setattr(hook, method, method_answer)
            active = []
            self.on_host = lambda frame: active.append(tracer.sub_language_get_active_hook(tid()))
            self.assertEqual(self.run_with(hook, "outer", 1), 3)
            # Still pending: asked again at every call event.
            self.assertGreater(len(asked), 3, (method, answer))
            if method == "_GetMarkerFrames":
                self.assertEqual(active, [None])
            self.assertLogged("hook fails" if answer is raises else "TypeError: %s must answer" % method)

    def test_stop_and_translate_answers(self):
        class BadBool(object):
            def __bool__(self):
                raise ValueError("no truth")
            __nonzero__ = __bool__

        def raising(*args):
            raise ValueError("hook fails")

        bp_line = line("let r = n * n")
        # (method, answer, stops at the breakpoint)
        cases = [
            ("_StopHere", raising, 0),
            # The break test takes an answer without a truth as agreeing.
            ("_StopHere", lambda f, e, k: BadBool(), 2),
            ("_TranslateFrame", raising, 0),
            ("_TranslateFrame", lambda f, flag: None, 0),
            ("_TranslateFrame", lambda f, flag: (PROG,), 0),
            ("_TranslateFrame", lambda f, flag: [PROG, bp_line], 0),
            ("_TranslateFrame", lambda f, flag: (bp_line, PROG), 0),
            ("_TranslateFrame", lambda f, flag: (PROG, "5"), 0),
            ("_TranslateFrame", lambda f, flag: (PROG, 2 ** 40), 0),
            ("_TranslateFrame", lambda f, flag: (PROG, f.f_lineno, "more"), 2),
            ("_Eval", raising, 2),
        ]
        for method, answer, stops in cases:
            self.setUp()
            hook = ToyHook()
            setattr(hook, method, answer)
            tracer.set_break(PROG, bp_line, 1, 0, "n = 2" if method == "_Eval" else None, 0)
            self.assertEqual(self.run_with(hook), 20)
            self.assertEqual(len(self.server.stops), stops, (method, answer))

    def test_exception_report_answers(self):
        fail_line = line('fail "too big"')
        cases = [
            ("_StopHere", lambda f, e, k: 1 // 0),
            ("_TranslateFrame", lambda f, flag: (PROG, (fail_line, "x"))),
            ("_TranslateFrame", lambda f, flag: (PROG, (fail_line, 1, 2))),
        ]
        for method, answer in cases:
            self.setUp()
            hook = ToyHook()
            setattr(hook, method, answer)
            self.register(hook)
            self.server.on_stop = lambda stop: tracer.continue_run()
            self.assertRaises(toylang.ToyError, self.traced, self.runtime.run, "guarded", 3)
            stops = [s for s in self.server.stops if toy_stop(s) is not None]
            if method == "_StopHere":
                self.assertEqual(stops, [])
            else:
                self.assertEqual(toy_stop(stops[0]), ("exception", "check", fail_line))
            self.assertLogged("ZeroDivisionError" if method == "_StopHere" else "TypeError: _TranslateFrame must answer")

    def test_step_out_frame_fails(self):
        hook = ToyHook()

        def step_out_frame(frame):
            raise LookupError("no caller")

        hook._GetStepOutFrame = step_out_frame
        self.register(hook)
        self.set_break("let r = n * n")
        errors = []

        def on_stop(stop):
            tracer.step_into()
            try:
                tracer.step_out()
            except LookupError as e:
                errors.append(e)
            if len(errors) == 1:
                return  # the step into stands: the next line stops
            tracer.continue_run()

        self.server.on_stop = on_stop
        self.traced(self.runtime.run, "square", 3)
        self.assertEqual(len(errors), 2)
        self.assertEqual([toy_stop(s) for s in self.server.stops],
                         [("line", "square", line("let r = n * n")), ("line", "square", line("return r"))])


if __name__ == "__main__":
    unittest.main()
