"""Breakpoints: the store's functions and their formats, the break test (hit counts,
conditions, ignore counts, temporary breakpoints), the changed-breakpoint pair that reaches
each stop callback, and edits of the store made while a condition runs."""
import os
import subprocess
import sys
import threading
import unittest

from support import tracer
from support.refcount import refcount_growth
from support.server import Server
from fixtures import breakpoints as prog

FILE = os.path.abspath(prog.__file__[:-1] if prog.__file__.endswith((".pyc", ".pyo")) else prog.__file__)
HOT = prog.line_of("hot")
SUM = prog.line_of("sum")
SUM_RETURN = prog.line_of("sum-return")
FIRST = prog.line_of("first")
SECOND = prog.line_of("second")
IN_EXCEPT = prog.line_of("in-except")
WAIT = 30  # seconds; only ever reached when something is broken


def run_free(func, *args):
    """Runs func traced without stepping: only breakpoints stop it."""
    tracer.start_trace()
    tracer.continue_run()
    try:
        return func(*args)
    finally:
        tracer.stop_trace()


class NoTruth(object):
    def __bool__(self):
        raise ValueError("no truth value")

    __nonzero__ = __bool__


class StoreTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().init()

    def tearDown(self):
        tracer.reset()

    def test_same_line_twice_newest_first_and_edits_reach_both(self):
        self.assertEqual(tracer.set_break(FILE, 10, 1, 0, None, 0), 1)
        self.assertEqual(tracer.set_break(FILE, 10, 1, 1, u"x > 1", 3), 2)
        self.assertEqual(tracer.get_breaks(FILE, 10), [(2, 1, 1, "x > 1", 3, 0), (1, 1, 0, None, 0, 0)])
        tracer.enable_breaks(FILE, 10, 0)
        tracer.ignore_breaks(FILE, 10, -3)
        tracer.set_breaks_cond(FILE, 10, "")
        self.assertEqual(tracer.get_breaks(FILE, 10), [(2, 0, 1, "", -3, 0), (1, 0, 0, "", -3, 0)])
        tracer.set_breaks_cond(FILE, 10, None)
        self.assertEqual([row[3] for row in tracer.get_breaks(FILE, 10)], [None, None])
        # Only the spelling given to set_break finds a breakpoint again.
        for other in (os.path.relpath(FILE), FILE + "c", FILE.upper(), FILE + "/"):
            tracer.clear_breaks(other, 10)
            tracer.enable_breaks(other, 10, 1)
            self.assertEqual(tracer.get_breaks(other, 10), [], other)
        self.assertEqual([row[1] for row in tracer.get_breaks(FILE, 10)], [0, 0])
        tracer.clear_breaks(FILE, 10)
        self.assertEqual(tracer.get_breaks(FILE, 10), [])
        # Ids are never reused.
        self.assertEqual(tracer.set_break(FILE, 10, 1, 0, None, 0), 3)

    def test_file_breaks_lists_every_line_of_that_spelling(self):
        tracer.set_break(FILE, 3, 1, 0, None, 0)
        tracer.set_break(FILE, 7, 0, 0, "a", 2)
        tracer.set_break(FILE, 7, 1, 0, None, 0)
        tracer.set_break("other.py", 7, 1, 0, None, 0)
        rows = tracer.get_file_breaks(FILE)
        self.assertEqual(sorted(rows), [(3, 1, 1, 0, None, 0, 0), (7, 2, 0, 0, "a", 2, 0), (7, 3, 1, 0, None, 0, 0)])
        self.assertEqual([row[1] for row in rows if row[0] == 7], [3, 2])
        self.assertEqual(tracer.get_file_breaks("other.py"), [(7, 4, 1, 0, None, 0, 0)])
        self.assertEqual(tracer.get_file_breaks("nothing.py"), [])

    def test_flags_keep_their_low_16_bits(self):
        for given, stored in [(1, 1), (256, 1), (65536, 0), (65537, 1), (-1, 1), (0, 0)]:
            bp = tracer.set_break(FILE, 5, given, given, None, 0)
            row = [r for r in tracer.get_breaks(FILE, 5) if r[0] == bp][0]
            self.assertEqual(row[1:3], (stored, stored), given)
        # enable_breaks takes any nonzero value as "on".
        tracer.enable_breaks(FILE, 5, 65536)
        self.assertEqual(set(row[1] for row in tracer.get_breaks(FILE, 5)), set([1]))

    def test_condition_that_is_not_text(self):
        first = tracer.set_break(FILE, 5, 1, 0, None, 0)
        with self.assertRaises(MemoryError) as caught:
            tracer.set_break(FILE, 5, 1, 0, 5, 0)
        self.assertEqual(str(caught.exception), "Out of memory")
        # The failed attempt used up its id and left nothing behind.
        self.assertEqual(tracer.set_break(FILE, 5, 1, 0, None, 0), first + 2)
        self.assertEqual([row[0] for row in tracer.get_breaks(FILE, 5)], [first + 2, first])
        # set_breaks_cond leaves the breakpoints without the condition it cannot take, and says so.
        tracer.set_breaks_cond(FILE, 5, "x")
        self.assertRaises(TypeError, tracer.set_breaks_cond, FILE, 5, 5)
        self.assertEqual([row[3] for row in tracer.get_breaks(FILE, 5)], [None, None])

    def test_id_sequence(self):
        self.assertEqual(tracer.set_break(FILE, 1, 1, 0, None, 0), 1)
        tracer.clear_all_breaks("any", "arguments", 1)
        self.assertEqual(tracer.get_file_breaks(FILE), [])
        self.assertEqual(tracer.set_break(FILE, 1, 1, 0, None, 0), 2)
        tracer.reset()
        self.assertEqual(tracer.set_break(FILE, 1, 1, 0, None, 0), 1)
        self.server.init()
        self.assertEqual(tracer.set_break(FILE, 1, 1, 0, None, 0), 1)
        self.assertEqual(tracer.get_file_breaks(FILE), [(1, 1, 1, 0, None, 0, 0)])

    def test_argument_errors(self):
        cases = [
            (tracer.set_break, (FILE, 1, 1, 0, None)),
            (tracer.set_break, (1, 1, 1, 0, None, 0)),
            (tracer.set_break, (FILE, "1", 1, 0, None, 0)),
            (tracer.clear_breaks, (FILE,)),
            (tracer.enable_breaks, (FILE, 1)),
            (tracer.ignore_breaks, (FILE, 1, "2")),
            (tracer.set_breaks_cond, (FILE, 1)),
            (tracer.get_breaks, (None, 1)),
            (tracer.get_file_breaks, ()),
            (tracer.get_changed_bps_lists, (1,)),
        ]
        for fn, args in cases:
            self.assertRaises(TypeError, fn, *args)
        self.assertEqual(tracer.get_file_breaks(FILE), [])
        self.assertEqual(tracer.get_changed_bps_lists(), ([], []))

    def test_doc_strings(self):
        docs = {
            "set_break": "Set a breakpoint at given file/line.  Pass in file, line, enabled flag,\ntemporary flag, "
                         "conditional as string (or None), and ignore count.  If\na breakpoint exists, its values "
                         "will be updated accordingly.  The new breakpoint\nid is returned as int.",
            "clear_breaks": "Clear all breakpoints at given file/line",
            "enable_breaks": "Enable/disable all breakpoints at given file and line number",
            "ignore_breaks": "Ignore all breakpoints at given file and line number for a given number\nof hits",
            "set_breaks_cond": "Set conditional for all breakpoints at given file and line number; empty string "
                               "to set no conditional",
            "clear_all_breaks": "Clear all defined breakpoints",
            "get_breaks": "Get all breakpoints at given file and line number: Returns sequence of\n(id, enabled, "
                          "temporary, cond, ignore_count, hit_count) tuples",
            "get_file_breaks": "Get all breakpoints in given file: Returns sequence of (lineno, id\nenabled, "
                               "temporary, cond, ignore_count, hit_count) tuples",
            "get_changed_bps_lists": "Gets and clears the changed bp lists.",
        }
        for name, doc in docs.items():
            self.assertEqual(getattr(tracer, name).__doc__, doc, name)


class BreakTestTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().init()

    def tearDown(self):
        prog.hook = None
        tracer.reset()

    def record(self, what):
        """At each stop, keeps what(stop) and continues."""
        seen = []

        def on_stop(stop):
            seen.append(what(stop))
            tracer.continue_run()

        self.server.on_stop = on_stop
        return seen

    def test_condition_on_a_hot_line(self):
        bp = tracer.set_break(FILE, HOT, 1, 0, "i == 500", 0)
        seen = self.record(lambda stop: (stop.name, stop.lineno, stop.frame.f_locals["i"]))
        self.assertEqual(run_free(prog.loop, 1000), sum(range(1000)))
        self.assertEqual(seen, [("loop", HOT, 500)])
        self.assertEqual(tracer.get_breaks(FILE, HOT), [(bp, 1, 0, "i == 500", 0, 1000)])

    def test_condition_changed_at_a_stop_is_the_one_evaluated_next(self):
        tracer.set_break(FILE, HOT, 1, 0, "i == 3", 0)
        seen = []

        def on_stop(stop):
            seen.append(stop.frame.f_locals["i"])
            tracer.set_breaks_cond(FILE, HOT, "i == 7" if len(seen) == 1 else None)
            tracer.continue_run()

        self.server.on_stop = on_stop
        run_free(prog.loop, 10)
        self.assertEqual(seen, [3, 7, 8, 9])

    def test_false_condition_counts_and_reports(self):
        bp = tracer.set_break(FILE, HOT, 1, 0, "i < 0", 0)
        run_free(prog.loop, 4)
        self.assertEqual(self.server.stops, [])
        self.assertEqual(tracer.get_changed_bps_lists(), ([], [(FILE, HOT, bp, 1, 0, "i < 0", 0, 4)]))
        self.assertEqual(tracer.get_changed_bps_lists(), ([], []))

    def test_conditions_without_a_value_stop_every_hit(self):
        # The ignore count is not consumed and a temporary breakpoint does not retire.
        for cond in ("undefined_name", "", "1/0", "x y"):
            self.server = Server().init()
            bp = tracer.set_break(FILE, HOT, 1, 1, cond, 2)
            run_free(prog.loop, 3)
            self.assertEqual(len(self.server.stops), 3, cond)
            self.assertEqual(tracer.get_breaks(FILE, HOT), [(bp, 1, 1, cond, 2, 3)], cond)
            tracer.reset()

    def test_condition_whose_truth_test_raises_counts_as_true(self):
        prog.hook = NoTruth
        bp = tracer.set_break(FILE, HOT, 1, 1, "hook()", 1)
        seen = self.record(lambda stop: (stop.frame.f_locals["i"], stop.changed))
        run_free(prog.loop, 4)
        # The first hit uses the ignore count up, the second stops and retires the breakpoint.
        self.assertEqual(seen, [(1, ([bp], []))])
        self.assertEqual(tracer.get_breaks(FILE, HOT), [])

    def test_condition_reads_the_frame_locals(self):
        tracer.set_break(FILE, SUM, 1, 0, "a + b == 5", 0)
        seen = self.record(lambda stop: (stop.frame.f_locals["a"], stop.frame.f_locals["b"]))
        self.assertEqual(run_free(prog.add, 1, 1), 2)
        self.assertEqual(run_free(prog.add, 2, 3), 5)
        self.assertEqual(seen, [(2, 3)])

    @unittest.skipIf(sys.version_info >= (3, 13), "from 3.13 a function frame's locals write through")
    def test_condition_writing_the_locals_mapping_leaves_the_variables(self):
        tracer.set_break(FILE, SUM_RETURN, 1, 0, "locals().__setitem__('c', 99)", 0)
        self.assertEqual(run_free(prog.add, 2, 3), 5)
        self.assertEqual(self.server.stops, [])

    def test_condition_leaves_the_exception_being_handled_alone(self):
        tracer.set_break(FILE, IN_EXCEPT, 1, 0, "1/0", 0)
        info, _ = run_free(prog.handled)
        self.assertEqual(len(self.server.stops), 1)
        self.assertIs(info[0], KeyError)
        self.assertEqual(info[1].args, ("inner",))

    def test_ignore_count_then_every_hit_stops(self):
        bp = tracer.set_break(FILE, HOT, 1, 0, None, 2)
        seen = self.record(lambda stop: stop.frame.f_locals["i"])
        run_free(prog.loop, 5)
        self.assertEqual(seen, [2, 3, 4])
        self.assertEqual(tracer.get_breaks(FILE, HOT), [(bp, 1, 0, None, 0, 5)])

    def test_temporary_breakpoint_with_ignore_count(self):
        bp = tracer.set_break(FILE, HOT, 1, 1, None, 1)
        seen = self.record(lambda stop: (stop.frame.f_locals["i"], stop.changed))
        run_free(prog.loop, 5)
        self.assertEqual(seen, [(1, ([bp], []))])
        self.assertEqual(tracer.get_breaks(FILE, HOT), [])
        self.assertEqual(tracer.get_file_breaks(FILE), [])
        self.assertEqual(tracer.get_changed_bps_lists(), ([], []))

    def test_retired_breakpoint_is_gone_before_it_is_reported(self):
        seen = []
        prog.hook = lambda: seen.append(tracer.get_breaks(FILE, HOT))
        watcher = tracer.set_break(FILE, HOT, 1, 0, "hook()", 0)
        temporary = tracer.set_break(FILE, HOT, 1, 1, None, 0)  # newer: tested first
        pairs = self.record(lambda stop: stop.changed)
        run_free(prog.loop, 1)
        self.assertEqual(seen, [[(watcher, 1, 0, "hook()", 0, 1)]])
        self.assertEqual(pairs, [([temporary], [(FILE, HOT, watcher, 1, 0, "hook()", 0, 1)])])

    def test_pair_order_and_every_breakpoint_of_the_line_counted(self):
        # d is first counted by an earlier event; a, b and c by one event, tested newest first.
        d = tracer.set_break(FILE, FIRST, 1, 0, "False", 0)
        a = tracer.set_break(FILE, SECOND, 1, 0, None, 0)
        b = tracer.set_break(FILE, SECOND, 1, 0, "False", 0)
        c = tracer.set_break(FILE, SECOND, 1, 0, None, 0)
        pairs = self.record(lambda stop: (stop.lineno, stop.changed))
        run_free(prog.first_then_second)
        self.assertEqual(pairs, [(SECOND, ([], [
            (FILE, SECOND, a, 1, 0, None, 0, 1),
            (FILE, SECOND, b, 1, 0, "False", 0, 1),
            (FILE, SECOND, c, 1, 0, None, 0, 1),
            (FILE, FIRST, d, 1, 0, "False", 0, 1),
        ]))])

    def test_breakpoints_that_do_not_take_part(self):
        # Disabled, or of another file with the same line number: not counted, not reported.
        disabled = tracer.set_break(FILE, HOT, 0, 0, None, 0)
        other = os.path.join(os.path.dirname(FILE), "no_such_module.py")
        elsewhere = tracer.set_break(other, HOT, 1, 0, None, 0)
        run_free(prog.loop, 3)
        self.assertEqual(self.server.stops, [])
        self.assertEqual(tracer.get_breaks(FILE, HOT), [(disabled, 0, 0, None, 0, 0)])
        self.assertEqual(tracer.get_breaks(other, HOT), [(elsewhere, 1, 0, None, 0, 0)])
        self.assertEqual(tracer.get_changed_bps_lists(), ([], []))

    def test_stepping_stops_still_count_breakpoints(self):
        bp = tracer.set_break(FILE, HOT, 1, 1, None, 0)
        self.server.on_stop = lambda stop: tracer.step_into()
        self.server.run(prog.loop, 2)
        hot = [stop for stop in self.server.stops if stop.lineno == HOT and stop.kind == "line"]
        self.assertEqual([stop.changed for stop in hot], [([bp], []), ([], [])])
        self.assertEqual(tracer.get_breaks(FILE, HOT), [])


class EditsDuringConditionsTest(unittest.TestCase):
    """A condition runs Python code while the break test walks the breakpoints of its line:
    edits made meanwhile, by the condition or by another thread, must not pull breakpoints
    from under the walk."""

    def setUp(self):
        self.server = Server().init()

    def tearDown(self):
        prog.hook = None
        tracer.reset()

    def test_condition_clears_the_line_it_is_tested_on(self):
        for _ in range(3):
            tracer.set_break(FILE, HOT, 1, 0, None, 0)
        prog.hook = lambda: tracer.clear_breaks(FILE, HOT) or True
        tracer.set_break(FILE, HOT, 1, 0, "hook()", 0)  # newest: tested first
        run_free(prog.loop, 3)
        self.assertEqual(self.server.stops, [])
        self.assertEqual(tracer.get_breaks(FILE, HOT), [])
        self.assertEqual(tracer.get_changed_bps_lists(), ([], []))

    def test_condition_clears_everything_and_sets_a_new_breakpoint(self):
        tracer.set_break(FILE, HOT, 1, 1, None, 0)
        prog.hook = lambda: (tracer.clear_all_breaks(), tracer.set_break(FILE, HOT, 1, 0, None, 0))[1] < 0
        tracer.set_break(FILE, HOT, 1, 0, "hook()", 0)
        seen = []
        self.server.on_stop = lambda stop: (seen.append(stop.frame.f_locals["i"]), tracer.continue_run())
        run_free(prog.loop, 3)
        # The new breakpoint is not met by the walk that made it, only by the next events.
        self.assertEqual(seen, [1, 2])
        self.assertEqual(tracer.get_breaks(FILE, HOT), [(3, 1, 0, None, 0, 2)])

    def test_condition_reports_a_breakpoint_retired_by_the_same_walk(self):
        reports = []
        prog.hook = lambda: reports.append(tracer.get_changed_bps_lists())
        watcher = tracer.set_break(FILE, HOT, 1, 0, "hook()", 0)
        temporary = tracer.set_break(FILE, HOT, 1, 1, None, 0)
        pairs = []
        self.server.on_stop = lambda stop: (pairs.append(stop.changed), tracer.continue_run())
        run_free(prog.loop, 2)
        self.assertEqual(reports, [([temporary], [(FILE, HOT, watcher, 1, 0, "hook()", 0, 1)]),
                                   ([], [(FILE, HOT, watcher, 1, 0, "hook()", 0, 2)])])
        # Reported once: the stop's pair has nothing left to say.
        self.assertEqual(pairs, [([], [])])
        self.assertEqual(tracer.get_breaks(FILE, HOT), [(watcher, 1, 0, "hook()", 0, 2)])

    def test_temporary_breakpoint_reported_while_its_condition_runs(self):
        # A report made by the condition itself, or by another thread meanwhile, takes the
        # breakpoint's hit; its retirement, decided after the condition, is reported once
        # more, with the stop.
        reports = []

        def from_another_thread():
            t = threading.Thread(target=lambda: reports.append(tracer.get_changed_bps_lists()))
            t.start()
            t.join(WAIT)
            return True

        for hook in (lambda: reports.append(tracer.get_changed_bps_lists()) or True, from_another_thread):
            del reports[:]
            prog.hook = hook
            temporary = tracer.set_break(FILE, HOT, 1, 1, "hook()", 0)
            pairs = []
            self.server.on_stop = lambda stop: (pairs.append(stop.changed), tracer.continue_run())
            run_free(prog.loop, 2)
            reports.append(tracer.get_changed_bps_lists())
            self.assertEqual(reports, [([], [(FILE, HOT, temporary, 1, 1, "hook()", 0, 1)]), ([], [])])
            self.assertEqual(pairs, [([temporary], [])])
            self.assertEqual(tracer.get_breaks(FILE, HOT), [])

    def test_another_thread_edits_while_a_condition_runs(self):
        def edit():
            tracer.clear_breaks(FILE, HOT)
            tracer.set_break(FILE, HOT, 1, 0, None, 0)
            tracer.get_file_breaks(FILE)
            tracer.clear_all_breaks()

        def condition():
            t = threading.Thread(target=edit)
            t.start()
            t.join(WAIT)
            return True

        for _ in range(3):
            tracer.set_break(FILE, HOT, 1, 1, None, 0)
        prog.hook = condition
        tracer.set_break(FILE, HOT, 1, 0, "hook()", 0)
        run_free(prog.loop, 3)
        self.assertEqual(self.server.stops, [])
        self.assertEqual(tracer.get_file_breaks(FILE), [])
        self.assertEqual(tracer.get_changed_bps_lists(), ([], []))


class FreedMemoryTest(unittest.TestCase):
    def test_edits_during_conditions_with_freed_memory_overwritten(self):
        # Again in a process whose freed memory is overwritten at once (glibc; its per-thread
        # cache keeps freed blocks as they are, so it is off), so that a breakpoint read
        # after it was freed shows instead of passing by luck.
        env = dict(os.environ, MALLOC_PERTURB_="165", GLIBC_TUNABLES="glibc.malloc.tcache_count=0")
        proc = subprocess.Popen([sys.executable, "-m", "unittest", __name__ + ".EditsDuringConditionsTest"],
                                cwd=os.path.dirname(os.path.abspath(__file__)), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = proc.communicate()[0]
        self.assertEqual(proc.returncode, 0, output.decode("utf-8", "replace"))


@unittest.skipUnless(hasattr(sys, "gettotalrefcount"), "needs a debug interpreter")
class ReferenceTest(unittest.TestCase):
    def tearDown(self):
        tracer.reset()

    def test_break_tests_and_reports_keep_no_references(self):
        server = Server().init()
        tracer.set_break(FILE, HOT, 1, 0, "i % 3 == 0", 0)
        tracer.set_break(FILE, HOT, 1, 0, "undefined_name", 0)
        tracer.set_break(FILE, SUM, 1, 1, None, 1)

        def once():
            run_free(prog.loop, 10)
            del server.stops[:]
            del server.hooks[:]
            tracer.get_changed_bps_lists()

        self.assertLess(refcount_growth(once, 2, 20), 10)


    def test_temporary_breakpoints_reported_from_their_conditions_are_freed(self):
        server = Server().init()
        prog.hook = lambda: tracer.get_changed_bps_lists() is not None

        def once():
            tracer.set_break(FILE, HOT, 1, 1, "hook()", 0)
            run_free(prog.loop, 1)
            del server.stops[:]
            del server.hooks[:]
            tracer.get_changed_bps_lists()

        grown = refcount_growth(once, 2, 20)
        prog.hook = None
        self.assertLess(grown, 10)


if __name__ == "__main__":
    unittest.main()
