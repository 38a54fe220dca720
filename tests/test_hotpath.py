"""The events that a freely running or stepping thread handles without the full pipeline
must end exactly where the full pipeline would: these cases change the breakpoints or the
stepping state between two events of one hot line and check that the next event sees it."""
import os
import unittest

from support import tracer
from support.server import Server
from fixtures import hotloop, stepping

HOTLOOP_FILE = os.path.abspath(hotloop.__file__)
if HOTLOOP_FILE.endswith((".pyc", ".pyo")):
    HOTLOOP_FILE = HOTLOOP_FILE[:-1]
OTHER_FILE = os.path.abspath(stepping.__file__)
if OTHER_FILE.endswith((".pyc", ".pyo")):
    OTHER_FILE = OTHER_FILE[:-1]


class HotLineTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().init()
        self.stops = []

        def on_stop(stop):
            self.stops.append((stop.name, stop.frame.f_locals.get("i")))
            tracer.continue_run()

        self.server.on_stop = on_stop

    def tearDown(self):
        tracer.stop_trace()
        tracer.reset()

    def run_loop(self, n, at, hook):
        tracer.start_trace()
        try:
            return hotloop.loop(n, at, hook)
        finally:
            tracer.stop_trace()

    def test_breakpoint_elsewhere_then_here(self):
        # The same line number has a breakpoint in another file from the start, so the
        # loop's line is known to need nothing; a breakpoint set on it mid-loop must stop
        # the very next iteration.
        tracer.set_break(OTHER_FILE, hotloop.BODY_LINE, 1, 0, None, 0)
        self.run_loop(10, 4, lambda: tracer.set_break(HOTLOOP_FILE, hotloop.BODY_LINE, 1, 0, None, 0))
        self.assertEqual(self.stops, [("loop", i) for i in range(5, 10)])

    def test_disabled_breakpoint_enabled_mid_loop(self):
        tracer.set_break(HOTLOOP_FILE, hotloop.BODY_LINE, 0, 0, None, 0)
        self.run_loop(6, 2, lambda: tracer.enable_breaks(HOTLOOP_FILE, hotloop.BODY_LINE, 1))
        self.assertEqual(self.stops, [("loop", i) for i in range(3, 6)])

    def test_breakpoint_cleared_mid_loop(self):
        tracer.set_break(HOTLOOP_FILE, hotloop.BODY_LINE, 1, 0, None, 0)
        self.run_loop(6, 2, lambda: tracer.clear_breaks(HOTLOOP_FILE, hotloop.BODY_LINE))
        self.assertEqual(self.stops, [("loop", i) for i in range(0, 3)])

    def test_breakpoints_on_line_numbers_far_apart(self):
        # Line numbers 8192 apart share the quick test that rules out lines without
        # breakpoints; clearing one of them must leave the other's breakpoint in force,
        # and one alone must not stop the other line.
        far = hotloop.BODY_LINE + 8192
        tracer.set_break(HOTLOOP_FILE, hotloop.BODY_LINE, 1, 0, None, 0)
        tracer.set_break(OTHER_FILE, far, 1, 0, None, 0)
        tracer.clear_breaks(OTHER_FILE, far)
        self.run_loop(3, 99, None)
        self.assertEqual(self.stops, [("loop", 0), ("loop", 1), ("loop", 2)])
        tracer.clear_breaks(HOTLOOP_FILE, hotloop.BODY_LINE)
        tracer.set_break(HOTLOOP_FILE, far, 1, 0, None, 0)
        del self.stops[:]
        self.run_loop(3, 99, None)
        self.assertEqual(self.stops, [])

    def test_breakpoint_after_the_loop_in_the_same_code(self):
        # The loop's line has nothing of its file but a breakpoint in another file on its
        # line number; the function's own file has one further down, which must stop.
        tracer.set_break(OTHER_FILE, hotloop.BODY_LINE, 1, 0, None, 0)
        tracer.set_break(OTHER_FILE, hotloop.RETURN_LINE, 1, 0, None, 0)
        tracer.set_break(HOTLOOP_FILE, hotloop.RETURN_LINE, 1, 0, None, 0)
        self.run_loop(5, 99, None)
        self.assertEqual(self.stops, [("loop", 4)])

    def test_condition_on_the_hot_line_across_changes(self):
        # Every event of the line tests the condition; a breakpoint filed elsewhere
        # mid-loop (which changes what the tests know of files) changes nothing here.
        tracer.set_break(HOTLOOP_FILE, hotloop.BODY_LINE, 1, 0, "i in (3, 7)", 0)
        self.run_loop(10, 5, lambda: tracer.set_break(OTHER_FILE, hotloop.BODY_LINE, 1, 0, None, 0))
        self.assertEqual(self.stops, [("loop", 3), ("loop", 7)])
        hits = [bp[5] for bp in tracer.get_breaks(HOTLOOP_FILE, hotloop.BODY_LINE)]
        self.assertEqual(hits, [10])

    def test_edits_between_the_hits_of_a_lone_breakpoint(self):
        # A line whose number has one breakpoint, matched by the running code before, is
        # tested the short way; with a second breakpoint on the same line number in another
        # file it is tested the whole way. Both must see every edit the same, whether made
        # between two hits or by the condition itself.
        line = hotloop.BODY_LINE
        f = HOTLOOP_FILE
        cases = [
            # (name, (enabled, temporary, cond, ignore), at, hook, stops, breaks left (no id))
            ("disabled", (1, 0, None, 0), 3, lambda: tracer.enable_breaks(f, line, 0),
             [0, 1, 2, 3], [(0, 0, None, 0, 4)]),
            ("ignore count set", (1, 0, None, 0), 3, lambda: tracer.ignore_breaks(f, line, 2),
             [0, 1, 2, 3, 6, 7, 8, 9], [(1, 0, None, 0, 10)]),
            ("temporary", (1, 1, "i >= 5", 0), 99, None, [5], []),
            ("temporary after an ignore count", (1, 1, "i >= 5", 2), 99, None, [7], []),
            ("condition replaced", (1, 0, "i == 1", 0), 3, lambda: tracer.set_breaks_cond(f, line, "i > 6"),
             [1, 7, 8, 9], [(1, 0, "i > 6", 0, 10)]),
            ("condition clears its breakpoint", (1, 0, "i == 4 and hook() is None and False", 0), 99,
             lambda: tracer.clear_breaks(f, line), [], []),
            ("condition raises", (1, 0, "1 // (i - 3) > 5", 0), 99, None, [3], [(1, 0, "1 // (i - 3) > 5", 0, 10)]),
        ]
        for name, (enabled, temporary, cond, ignore), at, hook, stops, left in cases:
            for decoy in (False, True):
                tracer.reset()
                self.setUp()
                if decoy:
                    tracer.set_break(OTHER_FILE, line, 1, 0, None, 0)
                tracer.set_break(f, line, enabled, temporary, cond, ignore)
                self.run_loop(10, at, hook)
                what = (name, "with a second breakpoint" if decoy else "alone")
                self.assertEqual(self.stops, [("loop", i) for i in stops], what)
                self.assertEqual([bp[1:] for bp in tracer.get_breaks(f, line)], left, what)

    def test_stop_requested_mid_loop(self):
        # Running freely, then asked to stop at the next event: the next line stops.
        self.run_loop(6, 2, tracer.stop)
        self.assertEqual(self.stops[0][0], "loop")


class SteppingOverHotCodeTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().init()

    def tearDown(self):
        tracer.reset()

    def test_step_over_a_call_then_into_from_inside(self):
        # Step over hotloop.loop called from outer code; the hook, run in the middle of the
        # loop, asks to stop at the next event: the thread must stop inside the loop then,
        # though the loop's frame was found below the stop frame many times before.
        seen = []

        def driver():
            x = hotloop.loop(50, 20, tracer.stop)
            return x

        def on_stop(stop):
            seen.append((stop.kind, stop.name))
            if stop.name == "driver":
                tracer.step_over()
            else:
                tracer.continue_run()

        self.server.on_stop = on_stop
        self.server.run(driver)
        self.assertEqual(seen[0], ("line", "driver"))
        self.assertIn(("line", "loop"), seen)
        self.assertEqual(seen[1][1], "loop")


if __name__ == "__main__":
    unittest.main()
