"""Exception stops: where the policy stops for small real programs (caught or not, and how),
the order of its rules, the bottom-frame rule, frames left by an exception, catch-info
records, ignored locations and the module functions of the policy."""
import functools
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest
import weakref

from support import tracer
from support.child import run_child
from support.logfile import LogFile
from support.server import Server
from fixtures import exc_errors
from fixtures import excprogs as prog
from fixtures import protoprogs as proto

if sys.version_info[0] >= 3:
    from fixtures import excprogs3 as prog3
    from fixtures import protoprogs3 as proto3
else:
    prog3 = proto3 = None

CustomError = exc_errors.CustomError


def source_file(module):
    path = os.path.abspath(module.__file__)
    return path[:-1] if path.endswith((".pyc", ".pyo")) else path


PROG_FILE = source_file(prog)
PROG_FILES = [source_file(module) for module in (prog, prog3, proto, proto3) if module is not None]


def in_programs(frame):
    name = frame.f_code.co_filename
    return os.path.abspath(name[:-1] if name.endswith((".pyc", ".pyo")) else name) in PROG_FILES


class Recorder(Server):
    """Records the exception stops in the programs' frames as (frame name, exception type,
    name of the frame where the exception was raised)."""

    def __init__(self, **kwargs):
        Server.__init__(self, **kwargs)
        self.exc_stops = []
        self.on_exception = None

    def exception_cb(self, frame, exc, changed):
        if self.on_exception is not None:
            self.on_exception(frame, exc)
        if in_programs(frame):
            tb = exc[2]
            while tb is not None and tb.tb_next is not None:
                tb = tb.tb_next
            raised_in = tb.tb_frame.f_code.co_name if tb is not None else None
            self.exc_stops.append((frame.f_code.co_name, exc[0], raised_in))


class ExceptionTestCase(unittest.TestCase):
    def setUp(self):
        self.server = Recorder().init()

    def tearDown(self):
        tracer.reset()
        tracer.set_exc_catch_info_list([])

    def run_traced(self, func, mode=0, always=(), never=(), ignored=None, catch_info=None):
        """Runs func traced, with the handlers of this driver and of every frame below it
        ignored (so that an exception the program does not catch counts as not caught).
        Returns the names of the program frames where the debugger stopped."""
        tracer.set_exception_mode(mode)
        tracer.set_always_stop_excepts(tuple(always))
        tracer.set_never_stop_excepts(tuple(never))
        if catch_info is not None:
            tracer.set_exc_catch_info_list(catch_info)
        ignores = ignored if ignored is not None else {}
        f = sys._getframe()
        while f is not None:
            ignores[f] = 1
            f = f.f_back
        tracer.set_ignored_exception_handlers(ignores)
        del self.server.exc_stops[:]
        tracer.start_trace()
        try:
            func()
        except Exception:
            pass
        finally:
            tracer.stop_trace()
        tracer.set_ignored_exception_handlers(None)
        ignores.clear()
        del f
        return [name for name, _, _ in self.server.exc_stops]

    def check_table(self, cases, mode0=False):
        """Runs each (program, type it raises, stops in mode 2, stops with the type always
        stopped) of the table; with mode0, also that mode 0 does not stop."""
        for func, exc_type, unhandled, always in cases:
            name = func.__name__
            self.assertEqual(self.run_traced(func, mode=2), unhandled, "mode 2: %s" % name)
            self.assertEqual(self.run_traced(func, always=[exc_type]), always, "always stop: %s" % name)
            # Every stop of the table is the type that program raises.
            self.assertTrue(all(t is exc_type for _, t, _ in self.server.exc_stops), name)
            if mode0:
                self.assertEqual(self.run_traced(func, mode=0), [], "mode 0: %s" % name)

    def references_left(self, programs, runs):
        """How many references more three calls of programs() leave (a debug interpreter
        counts them) than as many traced runs of a program that raises nothing: starting and
        stopping the tracer has its own count. programs() makes `runs` traced runs."""
        def nothing():
            pass

        def empty_runs():
            for i in range(runs):
                self.run_traced(nothing)

        def growth(step):
            step()
            gc.collect()
            before = sys.gettotalrefcount()
            for i in range(3):
                step()
            gc.collect()
            return sys.gettotalrefcount() - before

        return growth(programs) - growth(empty_runs)



class HandlerTableTest(ExceptionTestCase):
    """Whether mode 2 (stop at what nothing catches) and the always-stop tuple (stop at
    what the frame itself does not catch by naming its class) stop, for programs that
    catch their exceptions in each of the ways an except clause can be written."""

    CASES = [
        # program, type raised, stops in mode 2, stops with the type always stopped
        (prog.bare, ValueError, [], ["bare"]),
        (prog.named, ValueError, [], []),
        (prog.base_class, KeyError, [], []),
        (prog.tuple_of_classes, KeyError, [], []),
        (prog.dotted, CustomError, [], []),
        (prog.dotted_twice, CustomError, [], []),
        (prog.tuple_with_dotted, CustomError, [], []),
        (prog.local_class, KeyError, [], []),
        (prog.two_locals, KeyError, [], []),
        (prog.other_then_bare, ValueError, [], ["other_then_bare"]),
        (prog.other_then_named, ValueError, [], []),
        (prog.unbound_module_then_bare, NameError, ["unbound_module_then_bare"], ["unbound_module_then_bare"]),
        (prog.in_class_body, KeyError, [], []),
        (prog.unmatched_named, ValueError, ["unmatched_named"], ["unmatched_named"]),
        (prog.unmatched_tuple, ValueError, ["unmatched_tuple"], ["unmatched_tuple"]),
        (prog.unmatched_locals, ValueError, ["unmatched_locals"], ["unmatched_locals"]),
        (prog.caught_by_caller, ValueError, [], ["raiser"]),
        (prog.not_caught, ValueError, ["raiser", "not_caught"], ["raiser", "not_caught"]),
        (prog.through_two, ValueError, ["raiser", "middle", "through_two"], ["raiser", "middle", "through_two"]),
        (prog.in_generator, ValueError, [], ["gen_raises"]),
        (prog.in_with, ValueError, [], []),
        # What a with statement's manager of the program's own does with the exception is
        # not read.
        (prog.with_suppressing, ValueError, ["with_suppressing"], ["with_suppressing"]),
        (prog.in_finally, ValueError, [], []),
        (prog.raised_in_finally, KeyError, [], []),
        (prog.in_except_body, KeyError, [], []),
        (prog.iterator_raises, ValueError, [], ["__next__"]),
        # A for loop takes StopIteration and IndexError from its iterator as its end.
        (prog.loop_to_end, StopIteration, [], ["__next__"]),
        (prog.loop_over_items, IndexError, [], ["__getitem__"]),
        # A clause whose classes come from a call or a subscript is not read; an outer
        # try statement still is.
        (prog.clause_is_call, ValueError, ["clause_is_call"], ["clause_is_call"]),
        (prog.clause_is_subscript, ValueError, ["clause_is_subscript"], ["clause_is_subscript"]),
        (prog.outer_after_unreadable_clause, ValueError, [], []),
    ]

    def test_table(self):
        self.check_table(self.CASES)

    def test_arguments_beyond_one_byte(self):
        # More than 256 names before the clause's class, and a first clause longer than 256
        # instructions: the word-code interpreters prefix both arguments with EXTENDED_ARG.
        names = ", ".join("n%d" % i for i in range(300))
        source = textwrap.dedent("""
            def many_names(flag=False):
                if flag:
                    x = (%(names)s)
                try:
                    raise ValueError("many")
                except KeyError:
                    x = (%(names)s)
                except ValueError:
                    pass
        """) % dict(names=names)
        namespace = {}
        exec(compile(source, PROG_FILE, "exec"), namespace)
        self.assertEqual(self.run_traced(namespace["many_names"], mode=2), [])
        self.assertEqual(self.run_traced(namespace["many_names"], always=[ValueError]), [])

    def test_mode_0_stops_only_at_the_bottom_frame(self):
        for func, _, _, _ in self.CASES:
            self.assertEqual(self.run_traced(func, mode=0), [], func.__name__)

    def test_ignored_handlers(self):
        code = prog.named.__code__
        # The frame's clauses do not count ...
        self.assertEqual(self.run_traced(prog.named, mode=2, ignored={code: 1}), ["named"])
        self.assertEqual(self.run_traced(prog.named, always=[ValueError], ignored={code: 1}), ["named"])
        # ... but its callers' do in mode 2.
        self.assertEqual(self.run_traced(prog.calls_named, mode=2, ignored={code: 1}), [])
        # Nor does its for loop. (2.7 sends no exception event to the loop's own frame.)
        loop_frame_too = ["loop_to_end"] if sys.version_info[0] >= 3 else []
        self.assertEqual(self.run_traced(prog.loop_to_end, mode=2, ignored={prog.loop_to_end.__code__: 1}),
                         ["__next__"] + loop_frame_too)
        # A frame as the key: the program puts its own frame into the dictionary.
        ignored = {}
        self.assertEqual(self.run_traced(lambda: prog.ignores_own_frame(ignored), mode=2, ignored=ignored),
                         ["ignores_own_frame"])
        self.assertEqual(self.run_traced(lambda: prog.ignores_own_frame({}), mode=2), [])


    @unittest.skipUnless(hasattr(sys, "gettotalrefcount"), "counts references only in a debug interpreter")
    def test_no_references_leak(self):
        catch_info = [CatchInfo("raiser", parent=True), CatchInfo("named"), CatchInfo("gen_plain", parent=True)]

        def programs():
            for func, exc_type, _, _ in self.CASES:
                self.run_traced(func, mode=2)
                self.run_traced(func, always=[exc_type])
                self.run_traced(func, mode=4, catch_info=catch_info)
            for func in (prog.throw_uncaught, prog.throw_caught, prog.finally_calls_helper):
                self.run_traced(func, mode=4, catch_info=catch_info)
            del self.server.exc_stops[:]

        self.assertLessEqual(self.references_left(programs, 3 * len(self.CASES) + 3), 10)


class WithManagerTest(ExceptionTestCase):
    """With statements whose manager is one of the standard library's that swallow the
    classes they name (contextlib's suppress, the context of unittest's assertRaises and
    assertRaisesRegex) catch as an except clause naming those classes would; any other
    manager, a subclass of these included, is not read."""

    CASES = [
        # program, type raised, stops in mode 2, stops with the type always stopped
        (prog.in_assert_raises, ValueError, [], ["raiser"]),
        (prog.in_assert_raises_base, ValueError, [], []),
        (prog.in_assert_raises_tuple, ValueError, [], ["raiser"]),
        (prog.assert_raises_calls, ValueError, [], ["raiser"]),
        (prog.in_assert_raises_regex, ValueError, [], ["raiser"]),
        (prog.assert_raises_regex_calls, ValueError, [], ["raiser"]),
        (prog.in_assert_raises_other, ValueError, ["raiser", "in_assert_raises_other"],
         ["raiser", "in_assert_raises_other"]),
        (prog.assert_raises_calls_other, ValueError, ["raiser", "assert_raises_calls_other"],
         ["raiser", "assert_raises_calls_other"]),
    ]
    if prog3 is not None:
        CASES += [
            (prog3.suppressed, KeyError, [], []),
            (prog3.suppressed_base, KeyError, [], []),
            (prog3.suppressed_among_others, KeyError, [], []),
            (prog3.suppressed_in_a_tuple, KeyError, [], []),
            (prog3.suppressed_from_callee, ValueError, [], ["raiser"]),
            (prog3.suppressed_other, ValueError, ["suppressed_other"], ["suppressed_other"]),
            (prog3.suppressed_other_from_callee, ValueError, ["raiser", "suppressed_other_from_callee"],
             ["raiser", "suppressed_other_from_callee"]),
            # Handlers innermost first: a try statement that does not catch, then the
            # suppress around it; the handler of an except clause; a suppress of another
            # class, then an outer one that catches (or none does).
            (prog3.unmatched_try_in_suppress, ValueError, [], []),
            (prog3.raised_in_handler_in_suppress, KeyError, [], []),
            (prog3.other_suppress_in_suppress, ValueError, [], []),
            (prog3.other_suppress_in_try, ValueError, [], []),
            (prog3.other_suppress_alone, ValueError, ["other_suppress_alone"], ["other_suppress_alone"]),
            (prog3.in_suppress_subclass, ValueError, ["in_suppress_subclass"], ["in_suppress_subclass"]),
        ]
    if prog3 is not None and sys.version_info >= (3, 11):
        CASES += [
            # A group is matched as a class, as an except clause (not except*) matches it.
            (prog3.group_in_suppress, ExceptionGroup, ["group_in_suppress"], ["group_in_suppress"]),
            (prog3.group_in_suppress_of_groups, ExceptionGroup, [], []),
        ]

    def test_table(self):
        self.check_table(self.CASES, mode0=True)

    def test_the_test_failure_stops(self):
        # The exception is swallowed whether its message matches or not; one that does not
        # match raises the test's failure instead, which nothing catches, and so does a
        # statement that raised nothing.
        for func in (prog.in_assert_raises_regex_unmatched, prog.assert_raises_not_raised):
            self.assertEqual(self.run_traced(func, mode=2), [func.__name__])
            self.assertEqual([t for _, t, _ in self.server.exc_stops], [AssertionError])

    @unittest.skipUnless(hasattr(sys, "gettotalrefcount"), "counts references only in a debug interpreter")
    def test_no_references_leak(self):
        def programs():
            for func, exc_type, _, _ in self.CASES:
                self.run_traced(func, mode=2)
                self.run_traced(func, always=[exc_type])
            del self.server.exc_stops[:]

        self.assertLessEqual(self.references_left(programs, 2 * len(self.CASES)), 10)


class ProtocolTest(ExceptionTestCase):
    """Mode 2 and the exceptions that the interpreter's C code catches as the answer of a
    protocol, where it stands between the frame that raises and its caller: the end of an
    iteration, of an iteration by index, an optional attribute lookup's "no", a generator's
    close. Where the C code may catch, the exception is judged again where it comes back into
    Python code, if it does: its stop may come a frame later, never get lost. Every other
    exception stops where it is raised."""

    # Programs whose exceptions C code catches (StopIteration, StopAsyncIteration,
    # IndexError, AttributeError, GeneratorExit); some raise them in the standard library.
    CAUGHT = [
        proto.by_list, proto.by_sum, proto.by_sorted, proto.by_tuple, proto.by_fromkeys, proto.by_unpacking,
        proto.by_join, proto.by_next_with_default, proto.by_list_through_helper, proto.reads_csv,
        proto.items_listed, proto.items_searched, proto.items_sorted, proto.items_assigned_to_slice,
        proto.compiles_pattern,
        proto.hasattr_dynamic, proto.getattr_with_default, proto.copies_dynamic, proto.hasattr_guarded,
        proto.reads_through_fallback,
        proto.closes_generator, proto.breaks_out_of_loop, proto.any_stops_early, proto.releases_generator,
    ]
    if proto.PY2:
        CAUGHT.append(proto.consumes_gen_ended_by_stop_iteration)
    if proto3 is not None:
        CAUGHT += [proto3.consumes_delegation, proto3.drives_await, proto3.runs_async_for,
                   proto3.runs_async_for_over_agen, proto3.defines_enum]

    # Programs whose exceptions nothing catches: (program, type, the program's frames
    # where mode 2 stops).
    STILL_STOPS = [
        (proto.calls_misspelt, AttributeError, ["misspelt", "calls_misspelt"]),
        (proto.sort_key_misspelt, AttributeError, ["misspelt", "sort_key_misspelt"]),
        (proto.map_misspelt, AttributeError, ["misspelt", "map_misspelt"]),
        (proto.init_misspelt, AttributeError, ["__init__", "init_misspelt"]),
        (proto.property_misspelt, AttributeError, ["value", "property_misspelt"]),
        # An attribute read lets __getattr__'s "no" through, a subscript __getitem__'s.
        (proto.dynamic_read, AttributeError, ["__getattr__", "dynamic_read"]),
        (proto.items_subscript, IndexError, ["__getitem__", "items_subscript"]),
        # The interpreter's read asks __getattr__ after __getattribute__ where the class has
        # one: without one, the reading frame stops.
        (proto.guarded_read, AttributeError, ["guarded_read"]),
        # next() might have had a default: its caller stops.
        (proto.next_without_default, StopIteration, ["next_without_default"]),
        (proto.next_through_helper_without_default, StopIteration, ["next_through_helper_without_default"]),
        # Called by Python code: 3.11 on tell, and the stop stays where it is raised.
        (proto.calls_next_method, StopIteration,
         (["__next__"] if sys.version_info >= (3, 11) else []) + ["calls_next_method"]),
    ]
    if not proto.PY2:
        # A generator's StopIteration is no iteration's end but a RuntimeError there.
        STILL_STOPS.append((proto.consumes_gen_ended_by_stop_iteration, (StopIteration, RuntimeError),
                            ["gen_ended_by_stop_iteration", "consumes_gen_ended_by_stop_iteration"]))
    if proto.HAS_SUPPRESS:
        STILL_STOPS.append((proto.suppresses_other_type, ValueError, ["suppresses_other_type"]))

    def all_stops(self, func, **kwargs):
        """Every stop, in any file: (frame name, exception type)."""
        seen = []
        self.server.on_exception = lambda frame, exc: seen.append((frame.f_code.co_name, exc[0]))
        try:
            self.run_traced(func, **kwargs)
        finally:
            self.server.on_exception = None
        return seen

    def test_caught_by_c_code(self):
        for func in self.CAUGHT:
            self.assertEqual(self.all_stops(func, mode=2), [], func.__name__)

    def test_nothing_catches(self):
        for func, exc_type, expected in self.STILL_STOPS:
            self.assertEqual(self.run_traced(func, mode=2), expected, func.__name__)
            self.assertTrue(all(issubclass(t, exc_type) for _, t, _ in self.server.exc_stops), func.__name__)

    def test_ignored_handlers(self):
        # What C code called from a frame whose handlers are ignored catches is ignored
        # with them: the exception stops where it is raised. The frame that raises it may
        # itself be ignored: the catch is its caller's.
        cases = [
            # program, ignored code -> stops
            (proto.by_list, proto.by_list, [("__next__", StopIteration)]),
            (proto.items_listed, proto.items_listed, [("__getitem__", IndexError)]),
            (proto.hasattr_dynamic, proto.hasattr_dynamic, [("__getattr__", AttributeError)]),
            (proto.closes_generator, proto.closes_generator, [("gen_with_cleanup", GeneratorExit)]),
            (proto.by_list, prog.Counter.__next__, []),
        ]
        for func, ignored, expected in cases:
            code = getattr(ignored, "__func__", ignored).__code__
            self.assertEqual(self.all_stops(func, mode=2, ignored={code: 1}), expected, func.__name__)

    @unittest.skipUnless(hasattr(sys, "gettotalrefcount"), "counts references only in a debug interpreter")
    def test_no_references_leak(self):
        funcs = self.CAUGHT + [func for func, _, _ in self.STILL_STOPS]

        def programs():
            for func in funcs:
                self.run_traced(func, mode=2)
            del self.server.exc_stops[:]

        self.assertLessEqual(self.references_left(programs, len(funcs)), 10)

    def test_other_modes_as_before(self):
        cases = [
            # program, type -> the frame that raises it
            (proto.by_list, StopIteration, "__next__"),
            (proto.items_listed, IndexError, "__getitem__"),
            (proto.hasattr_dynamic, AttributeError, "__getattr__"),
            (proto.closes_generator, GeneratorExit, "gen_with_cleanup"),
        ]
        for func, exc_type, raiser in cases:
            name = func.__name__
            # The always-stop rule looks at the raising frame's own except clauses only.
            self.assertEqual(self.run_traced(func, always=[exc_type]), [raiser], name)
            self.assertEqual(self.run_traced(func, mode=1), [raiser], name)
            self.assertEqual(self.all_stops(func, mode=0), [], name)
            for mode in (4, 5):
                self.assertEqual(self.run_traced(func, mode=mode, catch_info=[CatchInfo(raiser)]), [raiser],
                                 (mode, name))


class PolicyOrderTest(ExceptionTestCase):
    def test_rules_in_order(self):
        cases = [
            # mode, always, never -> stops for prog.named (caught by its own named clause)
            (1, (), (), ["named"]),
            (1, (), (ValueError,), ["named"]),  # mode 1 comes before the never-stop tuple
            (0, (ValueError,), (ValueError,), []),  # never-stop wins over always-stop
            (1, (ValueError,), (ValueError,), ["named"]),
        ]
        for mode, always, never, expected in cases:
            self.assertEqual(self.run_traced(prog.named, mode=mode, always=always, never=never), expected,
                             (mode, always, never))
        cases = [
            # mode, never -> stops for prog.not_caught
            (2, (), ["raiser", "not_caught"]),
            (2, (LookupError, ValueError), []),
            (2, (KeyError,), ["raiser", "not_caught"]),
            (3, (), []),
            (6, (), []),
            (-1, (), []),
        ]
        for mode, never, expected in cases:
            self.assertEqual(self.run_traced(prog.not_caught, mode=mode, never=never), expected, (mode, never))

    def test_always_stop_matches_subclasses_and_not_others(self):
        self.assertEqual(self.run_traced(prog.caught_by_caller, always=[Exception]), ["raiser"])
        self.assertEqual(self.run_traced(prog.caught_by_caller, always=[KeyError, TypeError]), [])

    def test_stop_callback_that_raises_ends_tracing_and_reaches_the_program(self):
        def on_exception(frame, exc):
            raise KeyError("from the debug server")

        self.server.on_exception = on_exception
        tracer.set_exception_mode(1)
        tracer.start_trace()
        try:
            self.assertRaises(KeyError, prog.named)
            self.assertEqual(sys.gettrace(), None)
        finally:
            tracer.stop_trace()

    def test_event_without_an_exception_triple_is_only_logged(self):
        log = LogFile()
        self.server = Recorder(log=log).init()
        tracer.set_exception_mode(1)
        for arg in [(), None, 5]:
            tracer.start_trace()
            try:
                start = len(log.parts)
                tracer.trace_dispatch(sys._getframe(), "exception", arg)
                parts = log.parts[start:]
            finally:
                tracer.stop_trace()
            at = parts.index("---EXCEPTION---\n")
            self.assertEqual(parts[at + 1], "  exit 0\n", arg)
            self.assertFalse([p for p in parts if "dispatched" in p or "set_frame_exc_info" in p], arg)
        self.assertEqual(self.server.exc_stops, [])


class RecursionLimitTest(ExceptionTestCase):
    def setUp(self):
        ExceptionTestCase.setUp(self)
        self.limit = sys.getrecursionlimit()
        self.seen = []

    def tearDown(self):
        sys.setrecursionlimit(self.limit)
        ExceptionTestCase.tearDown(self)

    def on_exception(self, frame, exc):
        self.seen.append(sys.getrecursionlimit())
        # One report is enough: the other frames the error passes do not stop.
        tracer.set_always_stop_excepts(())

    def test_limit_raised_for_the_callback_at_a_recursion_overflow(self):
        def recurse(n):
            return recurse(n + 1)

        self.server.on_exception = self.on_exception
        self.run_traced(lambda: recurse(0), always=[RuntimeError])
        self.assertEqual(self.seen, [self.limit + 50])
        self.assertEqual(sys.getrecursionlimit(), self.limit)

    def test_limit_back_when_the_callback_raises(self):
        def recurse(n):
            return recurse(n + 1)

        def on_exception(frame, exc):
            self.on_exception(frame, exc)
            raise KeyError("from the debug server")

        self.server.on_exception = on_exception
        self.run_traced(lambda: recurse(0), always=[RuntimeError])
        self.assertEqual(self.seen, [self.limit + 50])
        self.assertEqual(sys.getrecursionlimit(), self.limit)

    def test_other_runtime_errors_leave_the_limit(self):
        messages = ["oops: maximum recursion depth exceeded", "something else"]
        if sys.version_info[0] < 3:
            # Only the interpreter raises the error with its plain message; 3.x hands the
            # trace function an instance either way.
            messages.append("maximum recursion depth exceeded in a test")
        for message in messages:
            def raise_it():
                raise RuntimeError(message)

            self.server.on_exception = self.on_exception
            self.seen = []
            self.run_traced(raise_it, always=[RuntimeError])
            self.assertEqual(self.seen, [self.limit], message)


def recursion_probe(caught, n):
    try:
        return recursion_probe(caught, n + 1)
    except RuntimeError:  # RecursionError from 3.5 on
        caught.append(n)  # handler's first line
        return n


PROBE_HANDLER_LINE = recursion_probe.__code__.co_firstlineno + 4


class DeepStopTest(ExceptionTestCase):
    """A stop at the deepest frame, in the handler of the recursion error, leaves the
    program the room the interpreter gives a thread that has just overflowed (3.8 lets it
    make more calls until its depth falls well below the limit): the handler that catches
    it is the one that catches it without the stop, however deep the stop callback's own
    calls go."""

    def descend(self, levels):
        return 0 if levels == 0 else 1 + self.descend(levels - 1)

    def on_stop(self, *args):
        self.stops += 1
        self.descend(5)
        tracer.continue_run()

    def probe(self, traced):
        """The depths at which the handler ran."""
        caught = []
        if traced:
            tracer.start_trace()
            tracer.continue_run()
        try:
            recursion_probe(caught, 0)
        finally:
            if traced:
                tracer.stop_trace()
        return caught

    def test_the_handler_runs_where_it_runs_without_the_stop(self):
        # Tracing itself may move the depth by a frame (3.11 counts a traced frame's entry
        # apart): the run to match is the traced one without a stop.
        self.assertEqual(len(self.probe(False)), 1)
        untraced = self.probe(True)
        self.assertEqual(len(untraced), 1)
        probe_file = os.path.abspath(recursion_probe.__code__.co_filename)
        if probe_file.endswith((".pyc", ".pyo")):
            probe_file = probe_file[:-1]
        for route in ("exception", "breakpoint"):
            self.stops = 0
            if route == "exception":
                tracer.set_exception_mode(1)
                self.server.on_exception = self.on_stop
            else:
                tracer.set_exception_mode(0)
                self.server.on_exception = None
                self.server.on_stop = self.on_stop
                tracer.set_break(probe_file, PROBE_HANDLER_LINE, 1, 0, None, 0)
            try:
                self.assertEqual(self.probe(True), untraced, route)
                self.assertTrue(self.stops, route)
            finally:
                tracer.clear_breaks(probe_file, PROBE_HANDLER_LINE)
                self.server.on_stop = None


class LeftByExceptionTest(ExceptionTestCase):
    """A frame left by an exception reports the exception of its latest exception event when
    a catch-info record says its caller prints it (modes 4 and 5): this shows which return
    events count as the frame being left by an exception."""

    def test_which_returns_are_left_by_an_exception(self):
        cases = [
            # program, record's code name -> reports (frame, type, frame where raised)
            (prog.caught_by_caller, "raiser", [("raiser", ValueError, "raiser")]),
            (prog.catches_then_returns_none, "catches_then_returns_none", []),
            # Left after its finally block ran a call: the record of the frame's exception
            # event outlives the pruning at that call's return.
            (prog.finally_calls_helper, "finally_calls_helper",
             [("finally_calls_helper", ValueError, "raiser")]),
            # An exception thrown into a generator at its yield and not caught there.
            (prog.throw_uncaught, "gen_plain", [("gen_plain", KeyError, "gen_plain")]),
            # Caught there, the generator yields None at the same yield again; it is left
            # by an exception only when close() throws GeneratorExit into it.
            (prog.throw_caught, "gen_catching", [("gen_catching", GeneratorExit, "gen_catching")]),
            # The end of an iteration is no exception leaving the frame, however the
            # interpreter reports it (3.x: an exception event in the loop's frame).
            (prog.loop_to_end, "loop_to_end", []),
            (prog.loop_over_items, "loop_over_items", []),
            (prog.consume_gen_looping, "gen_looping", []),
            # The record of the frame's second exception replaces that of its first, and is
            # the one reported, however often the calls between prune the records.
            (prog.record_replaced, "record_replaced", [("record_replaced", KeyError, "record_replaced")]),
        ]
        if prog3 is not None:
            cases += [
                (prog3.consume_gen_delegating, "gen_delegating", []),
                (prog3.run_async_looping, "async_looping", []),
            ]
        for mode in (4, 5):
            for func, co_name, expected in cases:
                info = [CatchInfo(co_name, prints=True, parent=True)]
                self.run_traced(func, mode=mode, catch_info=info)
                self.assertEqual(self.server.exc_stops, expected, (mode, func.__name__))


class UnwindingTest(ExceptionTestCase):
    """An exception on its way out through the callers, in mode 2: what catches it is asked
    again at each frame it reaches, and the answer changes where something happened between
    two of those frames (a finally block's call, a finalizer run as a frame's record is
    replaced, another exception raised in a handler, the same exception raised again
    elsewhere, the debug server's change at a stop)."""

    def test_what_changes_between_two_frames(self):
        cases = [
            # program -> the frames where mode 2 stops
            (prog.clause_changed_on_the_way, ["clause_changed_on_the_way"]),
            (prog.outer_of_switch, ["middle_of_switch", "outer_of_switch"]),
            (prog.catches_value_error_only, ["raises_other_in_handler", "catches_value_error_only"]),
            (prog.outer_of_reraise, ["outer_of_reraise"]),
            (prog.resumed_twice, ["gen_keeps_error", "resumes", "resumed_twice"]),
            (prog.raises_swallowed_again, ["raises_swallowed_again"]),
        ]
        for func, expected in cases:
            self.assertEqual(self.run_traced(func, mode=2), expected, func.__name__)

    def test_ignored_handlers_changed_at_a_return_stop(self):
        # The thread steps out of the raising frame; at that frame's return, left by the
        # exception, the debug server makes the catching frame's handlers not count, either
        # in the dictionary it gave or in a new one.
        with open(PROG_FILE) as f:
            line = [n for n, text in enumerate(f, 1) if "# STEP OUT HERE" in text][0]
        catcher = prog.catches_after_step_out.__code__
        for in_place in (True, False):
            ignored = {}

            def on_stop(stop):
                if stop.kind == "line":
                    tracer.step_out()
                    return
                if in_place:
                    ignored[catcher] = 1
                else:
                    changed = dict(ignored)
                    changed[catcher] = 1
                    tracer.set_ignored_exception_handlers(changed)
                tracer.continue_run()

            self.server.on_stop = on_stop
            tracer.set_break(PROG_FILE, line, 1, 0, None, 0)
            try:
                stops = self.run_traced(prog.catches_after_step_out, mode=2, ignored=ignored)
            finally:
                tracer.clear_breaks(PROG_FILE, line)
                self.server.on_stop = None
            self.assertEqual(stops, ["unwound_after_step_out", "catches_after_step_out"], in_place)


class Marked(Exception):
    """Raised and caught by a frame whose record a test watches: the exception object lives
    as long as the record's triple, so a weak reference to it tells whether the record is
    still kept."""


def mark(box):
    """Appends a weak reference to the exception being handled."""
    box.append(weakref.ref(sys.exc_info()[1]))
    # 2.7 keeps the exception last handled in the thread state until its frame returns.
    getattr(sys, "exc_clear", int)()


# Read as list(map(DEREF, box)).count(None): how many of the watched records are gone, in
# C calls only, which send no event of their own.
DEREF = weakref.ref.__call__


def tick():
    pass


def ignore_every_thread(ident):
    return 0


def catches_while_running(box, seen):
    try:
        raise Marked()
    except Marked:
        mark(box)
    for i in range(3):
        tick()
    seen.append(list(map(DEREF, box)).count(None))


def passes_over_its_return(box, frames=None):
    try:
        raise Marked()
    except Marked:
        mark(box)
    if frames is not None:
        frames.append(sys._getframe())
    # The thread's events are passed over from here on: this frame ends unseen.
    tracer.set_debug_thread_cb(ignore_every_thread)


def sets_trace(box, trace):
    try:
        raise Marked()
    except Marked:
        mark(box)
    sys.settrace(trace)


def foreign_trace(frame, event, arg):
    return None


def stops_tracing(box):
    try:
        raise Marked()
    except Marked:
        mark(box)
    tracer.stop_trace()


def gen_stops_tracing(box):
    try:
        raise Marked()
    except Marked:
        mark(box)
    tracer.stop_trace()
    yield 1


class RecordLifetimeTest(ExceptionTestCase):
    """When a frame's exception record goes. It goes at its frame's return event; a frame that
    ended without its return event coming to the tracer leaves its record until the first
    exception or return event after nothing else holds the frame. Each case lists how many
    of the records watched are gone after each step; the steps between two entries run
    only lines and C calls, which never prune, or one return event (tick), which does."""

    def run_steps(self, steps):
        result = []

        def run():
            try:
                result.append(steps())
            except Exception as e:
                result.append(e)
                raise

        self.run_traced(run)
        tracer.set_debug_thread_cb(None)
        self.assertEqual(len(result), 1)
        if isinstance(result[0], Exception):
            raise result[0]
        return result[0]

    def test_a_record_stays_while_its_frame_runs(self):
        def steps():
            box, seen = [], []
            catches_while_running(box, seen)
            seen.append(list(map(DEREF, box)).count(None))
            return seen

        # Returns elsewhere leave it; its frame's return takes it.
        self.assertEqual(self.run_steps(steps), [0, 1])

    def test_frames_that_end_unseen(self):
        # How a frame that holds a record ends without its return event coming to the tracer,
        # and how its thread is then followed again (a C call, with no event of its own) ->
        # records gone after the frame's end, after the thread is followed again, and after
        # a return event.
        own = tracer.trace_dispatch
        cases = [
            # Its return passed over by the thread policy, which then debugs every thread.
            ("events passed over", passes_over_its_return, functools.partial(tracer.set_debug_thread_cb, None),
             [0, 0, 1]),
            # Its return not traced; the module's trace function given back, whose events
            # come through trace_dispatch, which takes the thread up.
            ("trace function removed", functools.partial(sets_trace, trace=None),
             functools.partial(sys.settrace, own), [0, 0, 1]),
            # A trace function of the program's: the frames the tracer marked still send
            # their events to the tracer, through trace_dispatch, and the frame's return
            # takes its record.
            ("trace function changed", functools.partial(sets_trace, trace=foreign_trace),
             functools.partial(sys.settrace, own), [1, 1, 1]),
            # Tracing stopped in the frame and started again (start_trace calls the debug
            # server's thread-hook callback, traced: its return prunes).
            ("tracing stopped and started again", stops_tracing, tracer.start_trace, [0, 1, 1]),
        ]

        def steps(end_unseen, follow_again):
            box, seen = [], []
            end_unseen(box)
            seen.append(list(map(DEREF, box)).count(None))
            follow_again()
            seen.append(list(map(DEREF, box)).count(None))
            tick()
            seen.append(list(map(DEREF, box)).count(None))
            return seen

        for name, end_unseen, follow_again, expected in cases:
            self.assertEqual(self.run_steps(lambda: steps(end_unseen, follow_again)), expected, name)

    def test_a_hundred_and_fifty_dead_records(self):
        # Records of frames that ended unseen, kept alive by the program until it lets them
        # all go at once: a pass prunes at most a hundred.
        def steps():
            box, frames, seen = [], [], []
            for i in range(150):
                passes_over_its_return(box, frames)
                tracer.set_debug_thread_cb(None)
            tick()
            seen.append(list(map(DEREF, box)).count(None))
            del frames[:]
            seen.append(list(map(DEREF, box)).count(None))
            tick()
            seen.append(list(map(DEREF, box)).count(None))
            tick()
            seen.append(list(map(DEREF, box)).count(None))
            return seen

        self.assertEqual(self.run_steps(steps), [0, 0, 100, 150])

    def test_a_generator_released_while_suspended(self):
        # Its yield went unseen: its record stays while the generator holds the frame. When
        # it goes, the interpreter closes the frame: up to 3.12 it throws GeneratorExit into
        # it, whose exception event replaces the record and whose return takes it; 3.13 ends
        # a frame whose yield stands in no try block without running it, and the next pass
        # takes the record.
        def steps():
            box, seen = [], []
            gen = gen_stops_tracing(box)
            next(gen)
            tracer.start_trace()
            tick()
            seen.append(list(map(DEREF, box)).count(None))
            del gen
            seen.append(list(map(DEREF, box)).count(None))
            tick()
            seen.append(list(map(DEREF, box)).count(None))
            return seen

        closed_unseen = sys.version_info >= (3, 13)
        self.assertEqual(self.run_steps(steps), [0, 0 if closed_unseen else 1, 1])

    def test_a_thread_that_ended(self):
        # A worker's frame catches, then the worker drops its trace function and ends: the
        # main thread's events prune its record once the frame is gone, not while it runs.
        box, seen = [], []
        ready, go = threading.Event(), threading.Event()

        def worker():
            try:
                raise Marked()
            except Marked:
                mark(box)
            sys.settrace(None)
            ready.set()
            go.wait(30)

        def steps():
            thread = threading.Thread(target=worker)
            thread.start()
            ready.wait(30)
            tick()
            seen.append(list(map(DEREF, box)).count(None))
            go.set()
            thread.join(30)
            tick()
            seen.append(list(map(DEREF, box)).count(None))
            return seen

        threading.settrace(tracer.bootstrap_new_thread)
        try:
            self.assertEqual(self.run_steps(steps), [0, 1])
        finally:
            threading.settrace(None)

    def test_a_thread_whose_record_was_dropped(self):
        # thread_exiting drops the worker's record before its frame returns: the next event
        # makes it a new one, and the frame's return still takes its exception record.
        box, seen = [], []

        def worker():
            try:
                raise Marked()
            except Marked:
                mark(box)
            tracer.thread_exiting()
            tick()
            seen.append(list(map(DEREF, box)).count(None))

        def steps():
            thread = threading.Thread(target=worker)
            thread.start()
            thread.join(30)
            seen.append(list(map(DEREF, box)).count(None))
            return seen

        threading.settrace(tracer.bootstrap_new_thread)
        try:
            self.assertEqual(self.run_steps(steps), [0, 1])
        finally:
            threading.settrace(None)


class CatchInfo(object):
    def __init__(self, co_name, prints=True, parent=False, mod_name="*", containing_class="*"):
        self.co_name = co_name
        self.mod_name = mod_name
        self.containing_class = containing_class
        self.prints = prints
        self.parent = parent


class Printer(object):
    def report(self):
        try:
            raise ValueError("in a method")
        except ValueError:
            pass


class MissingPrints(object):
    co_name = "named"
    mod_name = "*"
    containing_class = "*"
    parent = False


class FailingTruth(object):
    def __bool__(self):
        raise TypeError("no truth")

    __nonzero__ = __bool__


class CatchInfoTest(ExceptionTestCase):
    def stops_for(self, func, records, mode=4):
        return self.run_traced(func, mode=mode, catch_info=records)

    def test_frame_prints(self):
        mod = prog.__name__
        cases = [
            # records -> stops for prog.named in mode 4
            ([CatchInfo("named")], ["named"]),
            ([CatchInfo("named", prints=False)], []),
            ([CatchInfo("named", parent=True)], []),
            ([CatchInfo("other")], []),
            ([CatchInfo("named", mod_name=mod)], ["named"]),
            ([CatchInfo("named", mod_name="elsewhere")], []),
            # The first matching record of a code name decides.
            ([CatchInfo("named"), CatchInfo("named", prints=False, mod_name=mod)], ["named"]),
            ([CatchInfo("named", prints=False, mod_name=mod), CatchInfo("named")], []),
            # A module name that is not a string never matches; the next record can.
            ([CatchInfo("named", mod_name=None), CatchInfo("named")], ["named"]),
            # A containing class that is not a string ends the search.
            ([CatchInfo("named", containing_class=None), CatchInfo("named")], []),
            # A function of the module has no containing class.
            ([CatchInfo("named", containing_class="Printer")], []),
            ([MissingPrints()], []),
            ([CatchInfo("named", prints=FailingTruth())], []),
        ]
        for records, expected in cases:
            for mode in (4, 5):
                self.assertEqual(self.stops_for(prog.named, records, mode), expected,
                                 [vars(r) for r in records if isinstance(r, CatchInfo)])
        self.assertEqual(self.stops_for(prog.named, [CatchInfo("named")], mode=0), [])

    def test_containing_class(self):
        printer = Printer()

        def report():
            printer.report()

        stops = []
        self.server.on_exception = lambda frame, exc: stops.append(frame.f_code.co_name)
        for containing_class, expected in [("Printer", ["report"]), ("*", ["report"]), ("Other", [])]:
            del stops[:]
            self.stops_for(report, [CatchInfo("report", containing_class=containing_class)])
            self.assertEqual(stops, expected, containing_class)

    def test_set_list_replaces_and_fails_part_way(self):
        self.assertRaises(TypeError, tracer.set_exc_catch_info_list, (CatchInfo("named"),))
        tracer.set_exc_catch_info_list([CatchInfo("named")])
        tracer.set_exc_catch_info_list([])
        self.assertEqual(self.stops_for(prog.named, None), [])

        class NoName(object):
            pass

        records = [CatchInfo("bare"), CatchInfo("named"), NoName()]
        self.assertRaises(AttributeError, tracer.set_exc_catch_info_list, records)
        # The records before the failing one are in effect.
        self.assertEqual(self.stops_for(prog.named, None), ["named"])
        self.assertEqual(self.stops_for(prog.bare, None), ["bare"])
        self.assertRaises(TypeError, tracer.set_exc_catch_info_list, [CatchInfo(["unhashable"])])

    def test_unhashable_code_name_is_refused_quietly(self):
        # The TypeError reaches the caller and nothing else: nothing is printed (3.13's
        # dictionary lookup reports a failed hash on stderr unless asked for the error).
        result = run_child("""
            from support import tracer
            from support.server import Server

            class Record(object):
                co_name = ["unhashable"]

            Server().init()
            try:
                tracer.set_exc_catch_info_list([Record()])
            except TypeError:
                print("TypeError")
        """)
        self.assertEqual((result.status, result.out, result.err), (0, "TypeError\n", ""), result.describe())

    def test_records_survive_reset(self):
        tracer.set_exc_catch_info_list([CatchInfo("named")])
        tracer.reset()
        self.assertEqual(self.stops_for(prog.named, None), ["named"])


class LocationFilterTest(ExceptionTestCase):
    def test_ignored_location_drops_the_report(self):
        line = prog.named.__code__.co_firstlineno + 2
        tracer.ignore_exception_loc(PROG_FILE, line, 1)
        self.assertEqual(self.run_traced(prog.named, mode=1), [])
        self.assertEqual(self.run_traced(prog.bare, mode=1), ["bare"])
        tracer.ignore_exception_loc(PROG_FILE, line, 0)
        self.assertEqual(self.run_traced(prog.named, mode=1), ["named"])

    def test_location_is_the_place_where_the_exception_was_raised(self):
        # The stops in the callers of the raising frame are dropped too.
        line = prog.raiser.__code__.co_firstlineno + 1
        tracer.ignore_exception_loc(PROG_FILE, line, 1)
        self.assertEqual(self.run_traced(prog.through_two, mode=1), [])

    def test_hash_numbers_and_file_names(self):
        ignored = tracer.exception_loc_ignored
        tracer.ignore_exception_loc(PROG_FILE, 10, 1)
        self.assertEqual(ignored(PROG_FILE, 10), 1)
        self.assertEqual(ignored(PROG_FILE, (4, 6)), 1)  # 4 + 6
        self.assertEqual(ignored(PROG_FILE, (4, 7)), 0)
        self.assertEqual(ignored(PROG_FILE, 11), 0)
        # Another spelling of the same file is the same file ...
        other = os.path.join(os.path.dirname(PROG_FILE), ".", os.path.basename(PROG_FILE))
        self.assertEqual(ignored(other, 10), 1)
        # ... but only the spelling given removes the location.
        tracer.ignore_exception_loc(other, 10, 0)
        self.assertEqual(ignored(PROG_FILE, 10), 1)
        # Adding it again adds nothing: one removal undoes it.
        tracer.ignore_exception_loc(PROG_FILE, 10, 1)
        tracer.ignore_exception_loc(PROG_FILE, 10, 0)
        self.assertEqual(ignored(PROG_FILE, 10), 0)
        # Two files at one line are two filters.
        second = os.path.abspath(exc_errors.__file__)
        tracer.ignore_exception_loc(PROG_FILE, 12, 1)
        tracer.ignore_exception_loc(second, 12, 1)
        tracer.ignore_exception_loc(PROG_FILE, 12, 0)
        self.assertEqual((ignored(PROG_FILE, 12), ignored(second, 12)), (0, 1))
        self.assertEqual(tracer.ignore_exception_loc(PROG_FILE, 99, 0), None)
        # A value that is no integer is filed under -1.
        tracer.ignore_exception_loc(PROG_FILE, "x", 1)
        self.assertEqual(ignored(PROG_FILE, -1), 1)
        self.assertEqual(ignored(PROG_FILE, ("a", 0)), 1)
        tracer.clear_exception_ignores()
        self.assertEqual([ignored(PROG_FILE, -1), ignored(second, 12)], [0, 0])
        tracer.ignore_exception_loc(PROG_FILE, 10, 1)
        self.assertEqual(ignored(PROG_FILE, 10), 1)
        self.assertRaises(TypeError, tracer.ignore_exception_loc, PROG_FILE, 10)
        self.assertRaises(TypeError, tracer.exception_loc_ignored, 10, 10)

    def test_reset_forgets_the_locations(self):
        tracer.ignore_exception_loc(PROG_FILE, 10, 1)
        tracer.reset()
        self.assertEqual(tracer.exception_loc_ignored(PROG_FILE, 10), 0)

    def test_regular_expression_parser_line(self):
        # 2.7's sre_parse.py ends every iteration over a parsed pattern with an IndexError at
        # one line; exceptions there are never reported. 3.x has no such line.
        noisy = 145 if sys.version_info[0] < 3 else None
        folder = tempfile.mkdtemp()
        try:
            path = os.path.join(folder, "sre_parse.py")
            source = "\n" * 143 + "def f(n):\n    if n == 145: raise IndexError(n)\n    raise IndexError(n)\n"
            with open(path, "w") as f:
                f.write(source)
            namespace = {}
            exec(compile(source, path, "exec"), namespace)
            raising = namespace["f"]
            for at, reported in [(145, noisy != 145), (146, True)]:
                stops = []
                self.server.on_exception = lambda frame, exc: stops.append(frame.f_lineno)
                self.run_traced(lambda: raising(at), mode=1)
                self.assertEqual(bool(stops), reported, at)
        finally:
            shutil.rmtree(folder)


class ModuleFunctionsTest(ExceptionTestCase):
    def test_tuples(self):
        for setter, getter in [(tracer.set_always_stop_excepts, tracer.get_always_stop_excepts),
                               (tracer.set_never_stop_excepts, tracer.get_never_stop_excepts)]:
            self.assertEqual(getter(), ())
            self.assertEqual(setter((ValueError, KeyError)), None)
            self.assertEqual(getter(), (ValueError, KeyError))
            self.assertRaises(TypeError, setter, [TypeError])
            self.assertEqual(getter(), (ValueError, KeyError))
            self.assertRaises(TypeError, getter, 1)
            setter(())
            self.assertEqual(getter(), ())
            setter((ValueError,))
        tracer.reset()
        self.assertEqual((tracer.get_always_stop_excepts(), tracer.get_never_stop_excepts()), ((), ()))

    def test_mode(self):
        for mode in (0, 1, 2, 4, 7, -3):
            tracer.set_exception_mode(mode)
            self.assertEqual(tracer.get_exception_mode(), mode)
        self.assertEqual(tracer.get_exception_mode("ignored", 1), -3)
        self.assertRaises(TypeError, tracer.set_exception_mode, "2")
        tracer.set_exception_mode(2)
        tracer.reset()
        self.assertEqual(tracer.get_exception_mode(), 2)

    def test_ignored_handlers_accept_anything(self):
        for value in ({}, None, [1], 5):
            self.assertEqual(tracer.set_ignored_exception_handlers(value), None)
        # Not a dictionary: no handler is ignored.
        self.assertEqual(self.run_traced(prog.named, mode=2, ignored=None), [])
        self.assertRaises(TypeError, tracer.set_ignored_exception_handlers)

    def test_exiting_on_exception_after_init(self):
        self.assertEqual(tracer.exiting_on_exception(), 0)

    def test_event_name_of_either_text_type(self):
        # trace_dispatch reads its event name as the core reads text: on 2.7 a unicode
        # name is an event too.
        server = Server(exception_mode=1).init()
        frame = sys._getframe()
        reported = []
        tracer.start_trace()
        tracer.continue_run()
        try:
            for name in ("exception", u"exception"):
                before = len(server.stops)
                tracer.trace_dispatch(frame, name, (ValueError, ValueError(name), None))
                reported.append(len(server.stops) - before)
        finally:
            tracer.stop_trace()
        self.assertEqual(reported, [1, 1])


class HandMadeTracebackTest(unittest.TestCase):
    """trace_dispatch takes any exception triple; a traceback is read through its tb_next
    and tb_frame attributes, so a hand-made one can lead anywhere. Run in a child: a walk
    that never ends holds the interpreter lock for good."""

    CHILD = """
        import sys
        from support import tracer
        from support.server import Server

        class Entry(object):
            def __init__(self, frame, next=None):
                self.tb_frame = frame
                self.tb_next = next

        class Endless(object):
            # Every entry's tb_next is a new entry.
            tb_frame = sys._getframe()

            @property
            def tb_next(self):
                return Endless()

        frame = sys._getframe()
        looping = Entry(frame)
        looping.tb_next = looping
        two = Entry(frame, Entry(frame))
        two.tb_next.tb_next = two
        server = Server(exception_mode=1).init()
        tracer.start_trace()
        tracer.continue_run()
        for name, tb in [("one", looping), ("two", two), ("endless", Endless()), ("plain", Entry(frame))]:
            before = len(server.stops)
            tracer.trace_dispatch(frame, "exception", (ValueError, ValueError(name), tb))
            sys.stdout.write("%s %d\\n" % (name, len(server.stops) - before))
        tracer.stop_trace()
    """

    def test_traceback_chains_that_do_not_end(self):
        result = run_child(self.CHILD, timeout=30)
        self.assertEqual(result.status, 0, result.describe())
        # A chain without a last entry names no frame where the exception was raised: it is
        # not reported. A plain one is.
        self.assertEqual(result.out.splitlines(), ["one 0", "two 0", "endless 0", "plain 1"])


class BottomFrameTest(unittest.TestCase):
    """An exception about to leave a thread's bottom frame stops in every mode but one where
    its type never stops; exiting_on_exception then says the program is ending. Run as
    scripts, whose bottom frame is the script's own; lines from other bottom frames (the
    interpreter's shutdown code) are left out."""

    SCRIPT = textwrap.dedent("""
        import sys
        sys.path[:0] = [%(tests)r]
        from support import tracer
        from support.server import DEFAULT_IMPORT

        def nothing(*args):
            pass

        def on_exception(frame, exc, changed):
            sys.stdout.write("exception %%s %%s exiting=%%d\\n" %% (
                frame.f_code.co_name, exc[0].__name__, tracer.exiting_on_exception()))

        def on_quit():
            sys.stdout.write("quit %%s exiting=%%d\\n" %% (
                sys._getframe(1).f_code.co_name, tracer.exiting_on_exception()))

        def fails():
            raise KeyError("in a function")

        class Manager(object):
            def __enter__(self):
                return self
            def __exit__(self, *exc):
                return False

        tracer.init(0.0, %(mode)d, nothing, nothing, nothing, nothing, on_exception, on_quit, None,
                    DEFAULT_IMPORT, None, {})
        tracer.set_autoquit(%(autoquit)d)
        tracer.set_never_stop_excepts(%(never)s)
        tracer.start_trace()
    """)

    def run_script(self, body, mode=0, autoquit=1, never="()"):
        tests = os.path.dirname(os.path.abspath(__file__))
        code = self.SCRIPT % dict(tests=tests, mode=mode, autoquit=autoquit, never=never) + textwrap.dedent(body)
        process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = process.communicate()
        self.assertNotEqual(process.returncode, 0, err)
        lines = out.decode("ascii").splitlines()
        return [line for line in lines if " <module> " in line]

    def test_bottom_frame_rule(self):
        plain_raise = "raise ValueError('at the bottom')\n"
        in_finally = "try:\n    raise ValueError('in a try')\nfinally:\n    pass\n"
        in_with = "with Manager():\n    raise ValueError('in a with')\n"
        from_call = "fails()\n"
        cases = [
            # script body, mode, autoquit, never-stop tuple -> what the script's frame saw
            (plain_raise, 0, 1, "()", ["exception <module> ValueError exiting=1", "quit <module> exiting=1"]),
            (plain_raise, 0, 0, "()", ["exception <module> ValueError exiting=0"]),
            (plain_raise, 2, 1, "()", ["exception <module> ValueError exiting=1", "quit <module> exiting=1"]),
            # Mode 1 stops before the bottom-frame rule is looked at.
            (plain_raise, 1, 1, "()", ["exception <module> ValueError exiting=0", "quit <module> exiting=0"]),
            (plain_raise, 0, 1, "(ValueError,)", ["quit <module> exiting=0"]),
            # An active try or with statement may still deal with the exception.
            (in_finally, 0, 1, "()", ["quit <module> exiting=0"]),
            (in_with, 0, 1, "()", ["quit <module> exiting=0"]),
            # The function's frame is not the bottom frame; the script's frame is.
            (from_call, 0, 1, "()", ["exception <module> KeyError exiting=1", "quit <module> exiting=1"]),
        ]
        for body, mode, autoquit, never, expected in cases:
            self.assertEqual(self.run_script(body, mode, autoquit, never), expected, (body, mode, autoquit, never))


if __name__ == "__main__":
    unittest.main()
