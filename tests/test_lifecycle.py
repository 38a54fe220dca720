"""init, reset and destroy: argument checks, the order of filling, what reset clears and
what the log records; start_trace in the middle of a running call chain."""
import sys
import traceback
import unittest

from support import tracer
from support.child import run_child
from support.logfile import LogFile
from support.server import Server, DEFAULT_IMPORT


def ok(*args):
    pass


def init_args(**overrides):
    args = dict(idle_period=0.0, exception_mode=0, install_thread_hooks_cb=ok, idle_cb=ok, line_cb=ok,
                return_cb=ok, exception_cb=ok, quit_cb=ok, import_cb=None, default_import=DEFAULT_IMPORT,
                dprintf_file=None, internal_modules_map={})
    args.update(overrides)
    order = ["idle_period", "exception_mode", "install_thread_hooks_cb", "idle_cb", "line_cb", "return_cb",
             "exception_cb", "quit_cb", "import_cb", "default_import", "dprintf_file", "internal_modules_map"]
    return tuple(args[k] for k in order)


class DictSubclass(dict):
    pass


class InitTest(unittest.TestCase):
    def tearDown(self):
        tracer.init(*init_args())
        tracer.reset()

    def assertInitFails(self, message, **overrides):
        try:
            tracer.init(*init_args(**overrides))
        except TypeError as e:
            self.assertEqual(str(e), message)
        else:
            self.fail("init accepted %r" % (overrides,))

    def test_callable_checks_in_order(self):
        cases = [
            ("install_thread_hooks_cb must be callable", dict(install_thread_hooks_cb=1)),
            ("idle_cb must be callable", dict(idle_cb=1)),
            # Only the first failing check is reported.
            ("idle_cb must be callable", dict(idle_cb=1, quit_cb=1)),
            ("line_cb must be callable", dict(line_cb=None)),
            ("return_cb must be callable", dict(return_cb="x")),
            ("exception_cb must be callable", dict(exception_cb=[])),
            ("quit_cb must be callable", dict(quit_cb=3)),
            ("import_cb must be None or callable", dict(import_cb=5)),
            ("default_import must be callable", dict(default_import=None)),
            ("internal_modules_map must be a dict", dict(internal_modules_map=[])),
        ]
        for message, overrides in cases:
            self.assertInitFails(message, **overrides)

    def test_accepted_variants(self):
        tracer.init(*init_args(import_cb=None))
        tracer.init(*init_args(import_cb=ok, internal_modules_map=DictSubclass()))

    def test_wrong_argument_count(self):
        self.assertRaises(TypeError, tracer.init, *init_args()[:11])

    def test_failed_init_changes_nothing(self):
        hooks = []
        tracer.init(*init_args(install_thread_hooks_cb=hooks.append))
        self.assertInitFails("quit_cb must be callable", install_thread_hooks_cb=ok, quit_cb=1)
        self.assertRaises(TypeError, tracer.init, *init_args(install_thread_hooks_cb=ok)[:11])
        # The callbacks of the last successful init are still the ones in use.
        tracer.reset()
        self.assertEqual(hooks, [0])

    def test_state_after_init(self):
        tracer.init(*init_args(exception_mode=2))
        self.assertEqual(tracer.get_tracing(), 0)
        self.assertEqual(tracer.get_threads(), [])


class BeforeInitTest(unittest.TestCase):
    """Every function answers sanely before init: as a tracer without threads, breakpoints
    or filters would, or, where it would act on what init supplies, with RuntimeError.
    Run in a fresh process, where init has not been called yet."""

    CHILD = """
        import sys
        from support import tracer

        frame = sys._getframe()
        calls = [
            # name, arguments -> printed: the answer, or the exception's type
            ("reset", ()), ("destroy", ()), ("stop_trace", ()), ("thread_exiting", ()),
            ("stop_trace", (1,)),
            ("start_trace", ()), ("step_into", ()), ("step_over", ()), ("step_out", ()),
            ("continue_run", ()), ("stop", ()),
            ("set_break", ("x.py", 1, 1, 0, None, 0)),
            ("clear_breaks", ("x.py", 1)), ("enable_breaks", ("x.py", 1, 0)),
            ("ignore_breaks", ("x.py", 1, 2)), ("set_breaks_cond", ("x.py", 1, "x")),
            ("set_breaks_cond", ("x.py", 1, u"x")), ("set_breaks_cond", ("x.py", 1, 5)), ("get_breaks", ("x.py", 1)),
            ("get_curr_frame", (1,)), ("get_thread_name", (1,)),
            ("get_thread_ident_for_tstate_id", (1,)), ("is_botframe", (frame,)),
            ("ignore_exception_loc", ("x.py", 1, 1)), ("ignore_exception_loc", ("x.py", 1, 0)),
            ("exception_loc_ignored", ("x.py", 1)), ("exiting_on_exception", ()),
            ("is_internal_frame", (frame,)),
            ("trace_dispatch", (frame, "line", None)), ("bootstrap_new_thread", (frame, "line", None)),
            ("__import__", ("os",)),
            ("register_module", (sys,)),
        ]
        for name, args in calls:
            try:
                answer = repr(getattr(tracer, name)(*args))
            except Exception as e:
                answer = type(e).__name__
            sys.stdout.write("%s %s\\n" % (name, answer))
            sys.stdout.flush()
        # The debug server may set its import callback before init and register the modules
        # it knows: the callback is told of them as after init.
        seen = []
        tracer.set_import_cb(seen.append)
        sys.stdout.write("register_module with a callback %r %r\\n" % (tracer.register_module(sys), seen == [sys]))
        tracer.set_import_cb(None)
        # Nothing of it is left for init to find.
        from support.server import Server
        Server().init()
        sys.stdout.write("after init %r %r %r\\n" % (tracer.get_threads(), sys.gettrace(),
                                                      tracer.set_break("x.py", 1, 1, 0, None, 0)))
    """

    def test_functions_before_init(self):
        result = run_child(self.CHILD)
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual(result.out.splitlines(), [
            "reset None", "destroy None", "stop_trace None", "thread_exiting None",
            "stop_trace TypeError",
            "start_trace RuntimeError", "step_into RuntimeError", "step_over RuntimeError",
            "step_out RuntimeError", "continue_run RuntimeError", "stop RuntimeError",
            "set_break RuntimeError",
            "clear_breaks None", "enable_breaks None", "ignore_breaks None", "set_breaks_cond None",
            "set_breaks_cond None", "set_breaks_cond TypeError", "get_breaks []",
            "get_curr_frame IndexError", "get_thread_name None", "get_thread_ident_for_tstate_id None",
            "is_botframe 0",
            "ignore_exception_loc RuntimeError", "ignore_exception_loc None",
            "exception_loc_ignored 0", "exiting_on_exception 0", "is_internal_frame 0",
            "trace_dispatch None", "bootstrap_new_thread None",
            "__import__ RuntimeError",
            "register_module None",
            "register_module with a callback None True",
            "after init [] None 1",
        ])


class FailedInitTest(unittest.TestCase):
    """An init that fails part way, once it has begun to fill the record, leaves the module
    as before init until an init succeeds. Run in a fresh process: the failure can leave
    what it filled half made."""

    CHILD = """
        import sys
        from support import tracer
        from support.server import Server
        from test_lifecycle import init_args

        def no_import(*args, **kwargs):
            raise ImportError("no imports today")

        server = Server().init()
        tracer.start_trace()
        tracer.stop_trace()
        seen = []
        try:
            tracer.init(*init_args(default_import=no_import, import_cb=seen.append))
        except ImportError as e:
            sys.stdout.write("init %s\\n" % e)
        for name, args in [("start_trace", ()), ("set_break", ("x.py", 1, 1, 0, None, 0)), ("stop", ()),
                           ("get_threads", ()), ("register_module", (sys,)), ("reset", ())]:
            try:
                answer = repr(getattr(tracer, name)(*args))
            except Exception as e:
                answer = "%s: %s" % (type(e).__name__, e)
            sys.stdout.write("%s %s\\n" % (name, answer))
        server.init()
        tracer.start_trace()
        tracer.stop_trace()
        sys.stdout.write("after init %r %r\\n" % (seen == [sys], tracer.set_break("x.py", 1, 1, 0, None, 0)))
    """

    def test_later_init_that_cannot_import_sys(self):
        # The import of sys goes through the builtins' import function: after an earlier init
        # that is the module's hook, which calls the default import this init gives.
        result = run_child(self.CHILD)
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual(result.out.splitlines(), [
            "init no imports today",
            "start_trace RuntimeError: start_trace() called before init()",
            "set_break RuntimeError: set_break() called before init()",
            "stop RuntimeError: stop() called before init()",
            "get_threads []",
            "register_module None",
            "reset None",
            "after init True 1",
        ])


class LogTest(unittest.TestCase):
    def tearDown(self):
        tracer.init(*init_args())
        tracer.reset()

    def test_init_log_lines(self):
        # The first line of an init goes to the log of the init before it.
        tracer.init(*init_args(dprintf_file=None))
        log = LogFile()
        tracer.init(*init_args(dprintf_file=log))
        lines = log.lines()
        self.assertEqual(lines[0], "INIT CORE\n")
        self.assertEqual(lines[-1], "DONE WITH INIT KELVARIN\n")
        self.assertNotIn("STARTING KELVARIN INIT\n", lines)
        log2 = LogFile()
        tracer.init(*init_args(dprintf_file=log2))
        self.assertEqual(log.lines()[-1], "STARTING KELVARIN INIT\n")
        self.assertTrue(log.flushes >= len(log.lines()))

    def test_no_log_file_writes_nothing(self):
        log = LogFile()
        tracer.init(*init_args(dprintf_file=log))
        tracer.init(*init_args(dprintf_file=None))
        count = len(log.parts)
        tracer.reset()
        tracer.destroy()
        self.assertEqual(len(log.parts), count)

    def test_destroy_logs_twice(self):
        log = LogFile()
        tracer.init(*init_args(dprintf_file=log))
        del log.parts[:]
        tracer.destroy()
        self.assertEqual(log.lines().count("DESTROY REACHED\n"), 2)
        self.assertIn("RESET THREAD TABLE\n", log.lines())

    def test_failing_log_keeps_pending_error_and_debuggee_going(self):
        # A log file whose write raises is used again for later lines, and nothing it
        # raises reaches the caller.
        log = LogFile(fail_write=True)
        tracer.init(*init_args(dprintf_file=log))
        tracer.reset()
        self.assertTrue(log.flushes > 0)
        log.fail_write = False
        tracer.reset()
        self.assertIn("RESET REACHED\n", log.lines())


class ResetTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().init()

    def tearDown(self):
        tracer.reset()

    def test_reset_calls_thread_hooks_off_without_tracing(self):
        tracer.reset()
        self.assertEqual(self.server.hooks, [0])

    def test_destroy_is_reset_and_more(self):
        tracer.start_trace()
        tracer.destroy()
        self.assertEqual(self.server.hooks, [1, 0])
        self.assertEqual(tracer.get_tracing(), 0)
        self.assertEqual(sys.gettrace(), None)

    def test_raising_thread_hooks_callback(self):
        # Every step is done, then the callback's error is raised to the caller.
        def hooks(flag):
            raise ValueError(flag)

        tracer.init(*init_args(install_thread_hooks_cb=hooks))
        self.assertRaises(ValueError, tracer.start_trace)
        self.assertEqual(tracer.get_tracing(), 1)
        self.assertRaises(ValueError, tracer.stop_trace)
        self.assertEqual(sys.gettrace(), None)
        self.assertRaises(ValueError, tracer.reset)
        self.assertEqual(tracer.get_tracing(), 0)
        self.server.init()

    def test_reset_restores_per_run_settings(self):
        tracer.set_autoquit(0)
        tracer.set_debug_all_threads(0)
        tracer.start_trace()
        tracer.reset()
        self.assertEqual(tracer.get_threads(), [])
        self.assertEqual(tracer.get_tracing(), 0)


def _outer(results):
    try:
        _middle(results)
    except ValueError:
        results["traceback"] = [(name, line) for _, line, name, _ in traceback.extract_tb(sys.exc_info()[2])]


def _middle(results):
    _inner(results)
    return "not reached"


def _inner(results):
    results["before"] = [(name, line) for _, line, name, _ in traceback.extract_stack()]
    tracer.start_trace()
    results["after"] = [(name, line) for _, line, name, _ in traceback.extract_stack()]
    results["f_lineno"] = [(f.f_code.co_name, f.f_lineno) for f in (sys._getframe(1), sys._getframe(2))]
    raise ValueError("after the start")


def _stack_lines():
    return [(name, line) for _, line, name, _ in traceback.extract_stack()][:-1]


def _generator(results):
    # Resumed in the middle of the line, which calls on as the rest of the line runs.
    results["resumed"] = (yield 1) + _stack_lines()


class StartMidwayTest(unittest.TestCase):
    """Tracing started deep in a call chain that ran untraced: the frames already running
    report the lines they stand at, as they do without tracing."""

    def setUp(self):
        self.server = Server().init()

    def tearDown(self):
        tracer.reset()

    def test_callers_keep_their_lines(self):
        results = {}
        try:
            _outer(results)
        finally:
            tracer.stop_trace()
        before = dict(results["before"])
        call_lines = [("_outer", before["_outer"]), ("_middle", before["_middle"])]
        self.assertEqual(before["_middle"], _middle.__code__.co_firstlineno + 1)
        # The whole stack as before the start, the test's own and unittest's frames included,
        # but for the innermost frame, which has moved on to the listing's line.
        self.assertEqual(results["after"][:-1], results["before"][:-1])
        self.assertEqual([entry for entry in results["after"] if entry[0] in ("_outer", "_middle")], call_lines)
        self.assertEqual(results["f_lineno"], [("_middle", before["_middle"]), ("_outer", before["_outer"])])
        # A traceback of an exception raised after the start takes its callers' lines from
        # their frames.
        self.assertEqual(results["traceback"][:2], call_lines)
        self.assertEqual(results["traceback"][2][0], "_inner")

    def test_generator_started_before_resumes_at_its_line(self):
        results = {}
        gen = _generator(results)
        next(gen)
        tracer.start_trace()
        try:
            gen.send([])
        except StopIteration:
            pass
        finally:
            tracer.stop_trace()
        self.assertEqual(results["resumed"][-1], ("_generator", _generator.__code__.co_firstlineno + 2))


if __name__ == "__main__":
    unittest.main()
