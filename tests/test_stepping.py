"""Stepping into, over and out, continuing and stopping: where each lands, listed as
(event, function, line relative to the function's def line) for small programs."""
import os
import subprocess
import sys
import textwrap
import unittest

from support import tracer
from support.server import Server
from fixtures import stepping as prog

ACTIONS = {
    "into": tracer.step_into,
    "over": tracer.step_over,
    "out": tracer.step_out,
    "cont": tracer.continue_run,
    "stop": tracer.stop,
    None: lambda: None,
}


def rel(stop):
    code = stop.frame.f_code
    first = getattr(prog, code.co_name).__code__.co_firstlineno
    return (stop.kind, code.co_name, stop.lineno - first)


class SteppingTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().init()

    def tearDown(self):
        tracer.reset()

    def run_with(self, actions, func, *args):
        """Runs func traced from its first line; at the n-th stop runs actions[n] (the last
        one repeats). Returns the result and the stops as relative tuples."""
        seen = []

        def on_stop(stop):
            index = min(len(seen), len(actions) - 1)
            seen.append(stop)
            ACTIONS[actions[index]]()

        self.server.on_stop = on_stop
        result = self.server.run(func, *args)
        return result, [rel(s) for s in seen], seen

    def test_step_into_visits_every_line_and_return_but_no_call(self):
        result, stops, seen = self.run_with(["into"], prog.outer, 1)
        self.assertEqual(result, 5)
        self.assertEqual(stops, [
            ("line", "outer", 1), ("line", "inner", 1), ("line", "inner", 2), ("return", "inner", 2),
            ("line", "outer", 2), ("line", "inner", 1), ("line", "inner", 2), ("return", "inner", 2),
            ("line", "outer", 3), ("return", "outer", 3)])
        self.assertEqual([s.arg for s in seen if s.kind == "return"], [2, 3, 5])

    def test_step_over_stays_in_the_frame(self):
        _, stops, seen = self.run_with(["over"], prog.outer, 1)
        self.assertEqual(stops, [("line", "outer", 1), ("line", "outer", 2), ("line", "outer", 3),
                                 ("return", "outer", 3)])
        self.assertEqual(seen[-1].arg, 5)

    def test_step_out_reports_the_return_then_stops_in_the_caller(self):
        # into outer, into inner, out: the return of inner with its value, then (nothing
        # changed in that callback) the next event of outer.
        _, stops, seen = self.run_with(["into", "out", None, "cont"], prog.outer, 1)
        self.assertEqual(stops, [("line", "outer", 1), ("line", "inner", 1), ("return", "inner", 2),
                                 ("line", "outer", 2)])
        self.assertEqual(seen[2].arg, 2)

    def test_step_over_recursion_skips_deeper_frames_of_the_same_code(self):
        result, stops, seen = self.run_with(["over"], prog.recurse, 3)
        self.assertEqual(result, 3)
        self.assertEqual(stops, [("line", "recurse", 1), ("line", "recurse", 3), ("line", "recurse", 4),
                                 ("return", "recurse", 4)])
        self.assertEqual(seen[-1].arg, 3)

    def test_step_over_a_loop_over_a_generator(self):
        result, stops, _ = self.run_with(["over"], prog.consume)
        self.assertEqual(result, 1)
        self.assertTrue(all(name == "consume" for _, name, _ in stops), stops)
        lines = [line for kind, _, line in stops if kind == "line"]
        self.assertEqual(lines[:4], [1, 2, 3, 2])
        self.assertEqual(lines[-1], 4)
        self.assertEqual(stops[-1][0], "return")

    def test_step_into_a_generator_stops_in_its_frames(self):
        _, stops, _ = self.run_with(["into"], prog.consume)
        self.assertIn(("line", "gen", 1), stops)
        self.assertIn(("line", "gen", 2), stops)
        # Each yield leaves the generator's frame: a return event there.
        self.assertIn(("return", "gen", 2), stops)

    def test_frame_left_by_an_exception_reports_return_with_none(self):
        _, stops, seen = self.run_with(["into"], prog.catcher)
        self.assertIn(("return", "raiser", 1), stops)
        ret = [s for s in seen if s.kind == "return" and s.name == "raiser"][0]
        self.assertIsNone(ret.arg)
        # The exception event stops too while stepping, in the raising frame first.
        kinds = [(k, n) for k, n, _ in stops]
        self.assertTrue(kinds.index(("exception", "raiser")) < kinds.index(("return", "raiser")))
        self.assertEqual(stops[-1], ("return", "catcher", 5))

    def test_continue_runs_freely_and_stop_stops_at_the_next_event(self):
        _, stops, _ = self.run_with(["cont"], prog.outer, 1)
        self.assertEqual(stops, [("line", "outer", 1)])
        _, stops, _ = self.run_with(["stop", "cont"], prog.outer, 1)
        self.assertEqual(stops, [("line", "outer", 1), ("line", "inner", 1)])

    def test_callback_error_ends_tracing_of_the_thread_and_reaches_the_program(self):
        def on_stop(stop):
            raise KeyError("from the debug server")

        self.server.on_stop = on_stop
        self.assertRaises(KeyError, self.server.run, prog.outer, 1)
        self.assertEqual(sys.gettrace(), None)


class BottomFrameTest(unittest.TestCase):
    """The end of a thread's bottom frame, seen in a process whose bottom frame is a script.
    Each callback prints the code it was called from; the script's own frame is "<module>"
    (later lines come from the interpreter's shutdown code, traced as new bottom frames)."""

    SCRIPT = textwrap.dedent("""
        import sys
        sys.path[:0] = [%(tests)r]
        from support import tracer
        from support.server import DEFAULT_IMPORT
        from fixtures.excprogs import Counter

        def caller():
            return sys._getframe(2).f_code.co_name

        def nothing(*args):
            pass

        def on_return(frame, value, changed):
            sys.stdout.write("return %%s\\n" %% frame.f_code.co_name)
            # Stepping goes on to the script's own return.
            if frame.f_code.co_name == "<module>":
                tracer.continue_run()
            else:
                tracer.step_into()

        def on_quit():
            sys.stdout.write("quit %%s\\n" %% sys._getframe(1).f_code.co_name)

        tracer.init(0.0, 0, nothing, nothing, nothing, on_return, nothing, on_quit, None,
                    DEFAULT_IMPORT, None, {})
        tracer.set_autoquit(%(autoquit)d)
        tracer.start_trace()
        if %(stop_at_return)d:
            tracer.step_over()
    """)

    # The script's last statement.
    ASSIGNMENT = "x = 1\n"
    # Its iterator's StopIteration is an exception event in the script's frame (3.x).
    LOOP = "for x in Counter(2):\n    pass\n"

    def run_script(self, autoquit, stop_at_return, last=ASSIGNMENT):
        tests = os.path.dirname(os.path.abspath(__file__))
        code = self.SCRIPT % dict(tests=tests, autoquit=autoquit, stop_at_return=stop_at_return) + last
        out = subprocess.check_output([sys.executable, "-c", code])
        lines = out.decode("ascii").splitlines()
        return [line for line in lines if line.endswith("<module>")]

    def test_quit_callback_at_the_bottom_frame(self):
        cases = [
            # autoquit, stopped at that return -> what the script's own frame saw
            (1, 0, ["quit <module>"]),
            (0, 0, []),
            (1, 1, ["return <module>"]),
        ]
        for autoquit, stop_at_return, expected in cases:
            self.assertEqual(self.run_script(autoquit, stop_at_return), expected, (autoquit, stop_at_return))
            self.assertEqual(self.run_script(autoquit, stop_at_return, self.LOOP), expected,
                             (autoquit, stop_at_return, "loop"))


if __name__ == "__main__":
    unittest.main()
