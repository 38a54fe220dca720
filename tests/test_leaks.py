"""No reference leaks: scenarios repeated on the debug interpreter leave the interpreter's
total reference count where it was. Skipped on release interpreters, which do not count."""
import sys
import threading
import unittest

from support import tracer
from support.refcount import refcount_growth
from support.server import Server
from support.toyhook import ToyHook
from fixtures import stepping as prog
from fixtures import toylang

COUNTS = hasattr(sys, "gettotalrefcount")


@unittest.skipUnless(COUNTS, "needs a debug interpreter")
class LeakTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.init()

    def tearDown(self):
        tracer.reset()

    def assertNoGrowth(self, scenario, rounds=50):
        grown = refcount_growth(scenario, 5, rounds)
        self.assertLess(grown, rounds // 5, "grew by %d over %d rounds" % (grown, rounds))

    def test_stepping(self):
        def scenario():
            del self.server.stops[:]
            self.server.on_stop = lambda stop: tracer.step_into()
            self.server.run(prog.outer, 1)
            self.server.on_stop = lambda stop: tracer.step_over()
            self.server.run(prog.catcher)
            self.server.on_stop = lambda stop: tracer.step_out()
            self.server.run(prog.consume)
            del self.server.stops[:]
            del self.server.hooks[:]

        self.assertNoGrowth(scenario)

    def test_threads_and_thread_functions(self):
        def work():
            tracer.stop()
            a = 1
            return a

        def scenario():
            self.server.on_stop = lambda stop: tracer.continue_run()
            threading.settrace(tracer.bootstrap_new_thread)
            tracer.start_trace()
            try:
                t = threading.Thread(target=work)
                t.start()
                t.join()
                for tid in tracer.get_threads():
                    tracer.get_thread_name(tid)
                    tracer.get_curr_frame(tid)
                    tracer.get_thread_ident_for_tstate_id(tid)
            finally:
                threading.settrace(None)
                tracer.stop_trace()
            tracer.reset()
            del self.server.stops[:]
            del self.server.hooks[:]

        self.assertNoGrowth(scenario, rounds=30)

    def test_sub_language(self):
        # Breakpoints with a toy condition, steps through toy lines, a toy exception and
        # the module functions, with a hook whose translation fails now and then.
        hook = ToyHook()
        translate = hook._TranslateFrame
        failures = []

        def flaky_translate(frame, flag):
            failures.append(1)
            if len(failures) % 3 == 0:
                raise KeyError("no translation")
            return translate(frame, flag)

        hook._TranslateFrame = flaky_translate
        tid = tracer.get_current_tstate_id()
        runtime = toylang.Runtime(builtins={"host": lambda k: (tracer.sub_language_get_active_hook(tid),
                                                               tracer.sub_language_get_frame_category(tid, sys._getframe()))})
        prog_file = runtime.load(toylang.toy_path("prog.toy"))
        tracer.register_sub_language_hook(hook)
        tracer.set_break(prog_file, toylang.line_of(prog_file, "let r = n * n"), 1, 0, "n = 2", 0)

        def on_stop(stop):
            if stop.frame.f_code.co_filename == prog_file and stop.kind == "line":
                tracer.step_out() if stop.name == "square" else tracer.step_into()
            else:
                tracer.continue_run()

        def scenario():
            self.server.on_stop = on_stop
            tracer.start_trace()
            try:
                runtime.run("twice", 2)
                runtime.run("outer", 1)
                try:
                    runtime.run("guarded", 3)
                except toylang.ToyError:
                    pass
            finally:
                tracer.stop_trace()
            del self.server.stops[:]
            del self.server.hooks[:]
            del hook.calls[:]
            del failures[:]

        self.assertNoGrowth(scenario, rounds=30)


if __name__ == "__main__":
    unittest.main()
