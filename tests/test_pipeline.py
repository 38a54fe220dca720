"""The dispatch pipeline around the stop decision: the idle callback, and the callbacks
whose failure the tracer ignores. Their errors go to the log and never reach the program,
nor the stop callbacks of the same event."""
import unittest

from support.child import run_child


class IgnoredFailuresTest(unittest.TestCase):
    # A stepping run over a loop; an error left pending by the tracer would reach the
    # program or abort a debug interpreter, so it runs in a child.
    CHILD = """
        from support import tracer
        from support.logfile import LogFile
        from support.server import Server

        class Failing(Server):
            idle_calls = 0

            def idle_cb(self):
                Failing.idle_calls += 1
                if %(idle_raises)s:
                    raise ValueError("idle broken")

            def quit_cb(self):
                raise ValueError("quit broken")

        def work(n):
            total = 0
            for i in range(n):
                total += i
            return total

        log = LogFile() if %(log)s else None
        server = Failing(idle_period=1.0, log=log).init()
        server.on_stop = lambda stop: tracer.step_into()
        server.run(work, 30)
        print("idle %%d stops %%d" %% (Failing.idle_calls > 0, len(server.stops)))
        if log is not None:
            print("logged %%d" %% log.text.count("idle broken"))
    """

    def run_case(self, idle_raises, log=False):
        result = run_child(self.CHILD % dict(idle_raises=idle_raises, log=log))
        self.assertEqual(result.status, 0, result.describe())
        return result.out.splitlines()

    def test_failing_idle_callback_disturbs_nothing(self):
        # Every stop of the run is made, as with an idle callback that does not fail.
        expected = self.run_case(idle_raises=False)
        self.assertTrue(expected[0].startswith("idle 1 "), expected)
        self.assertEqual(self.run_case(idle_raises=True), expected)
        logged = self.run_case(idle_raises=True, log=True)
        self.assertEqual(logged[0], expected[0])
        self.assertNotEqual(logged[1], "logged 0")


if __name__ == "__main__":
    unittest.main()
