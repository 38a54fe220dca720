"""Threads for real: the thread functions, several traced threads with the tracer mutex, the
per-thread debug policy, threads taken up after start_trace, and a forked child."""
import os
import signal
import sys
import threading
import unittest

from support import tracer
from support.child import run_child
from support.logfile import LogFile
from support.server import Server
from fixtures import threadstart

# The Python 2 build cannot ask the interpreter for thread idents, so every thread has
# ident 1 there: a stopped thread's mutex does not hold the others back.
REAL_IDENTS = sys.version_info[0] >= 3
WAIT = 30  # seconds; only ever reached when something is broken


def internal_map():
    path = os.path.abspath(threadstart.__file__)
    if path.endswith((".pyc", ".pyo")):
        path = path[:-1]
    return {path: 1}


def parked(lock):
    # Blocks in C code, so this is the thread's innermost Python frame while it waits.
    lock.acquire()
    lock.release()


def one_deeper(lock):
    parked(lock)


class ThreadFunctionsTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(internal=internal_map()).init()

    def tearDown(self):
        tracer.reset()

    def test_thread_table_names_and_idents(self):
        cases = [(parked, "parked"), (one_deeper, None)]
        for target, expected_name in cases:
            lock = threading.Lock()
            lock.acquire()
            t = threading.Thread(target=threadstart.start, args=(target, lock))
            t.start()
            # The thread is parked once it holds no Python-level work: wait until its stack
            # shows the target's frame.
            ident = t.ident
            while True:
                frame = sys._current_frames().get(ident)
                if frame is not None and frame.f_code.co_name == "parked":
                    break
            tracer.start_trace()
            try:
                ids = tracer.get_threads()
                mine = tracer.get_current_tstate_id()
                self.assertIn(mine, ids)
                others = [i for i in ids if tracer.get_thread_ident_for_tstate_id(i) == ident]
                self.assertEqual(len(others), 1)
                self.assertEqual(tracer.get_thread_name(others[0]), expected_name)
                # Between events a thread has no current frame.
                self.assertIsNone(tracer.get_curr_frame(others[0]))
            finally:
                tracer.stop_trace()
                lock.release()
                t.join()
            tracer.reset()
            self.server.init()

    def test_unknown_ids(self):
        self.assertEqual(tracer.get_threads(), [])
        for bad in (12345, "x", None):
            self.assertRaises(IndexError, tracer.get_curr_frame, bad)
            self.assertIsNone(tracer.get_thread_name(bad))
            self.assertIsNone(tracer.get_thread_ident_for_tstate_id(bad))
        # Calls without their argument are refused, not read past.
        for fn in (tracer.get_curr_frame, tracer.get_thread_name, tracer.is_botframe):
            self.assertRaises(TypeError, fn)
        self.assertRaises(TypeError, tracer.trace_dispatch, sys._getframe())
        self.assertRaises(TypeError, tracer.get_current_tstate_id, 1)

    def test_bootstrap_new_thread_refuses_a_call_of_the_wrong_shape(self):
        # Refused before anything changes: the calling thread is neither given a record,
        # nor marked, nor armed.
        frame = sys._getframe()
        for args in [(), (frame,), (frame, "line"), (1, "line", None)]:
            with self.assertRaises(TypeError) as caught:
                tracer.bootstrap_new_thread(*args)
            self.assertIn("bootstrap_new_thread()", str(caught.exception))
            self.assertNotIn("trace_dispatch", str(caught.exception))
            self.assertEqual(tracer.get_threads(), [])
            self.assertIsNone(sys.gettrace())
            self.assertIsNone(frame.f_trace)

    def test_is_botframe_and_thread_exiting(self):
        self.assertEqual(tracer.is_botframe(sys._getframe()), 0)
        tracer.start_trace()
        try:
            bottom = sys._getframe()
            while bottom.f_back is not None:
                bottom = bottom.f_back
            self.assertEqual(tracer.is_botframe(bottom), 1)
            self.assertEqual(tracer.is_botframe(sys._getframe()), 0)
        finally:
            tracer.stop_trace()
        mine = tracer.get_current_tstate_id()
        tracer.thread_exiting()
        self.assertNotIn(mine, tracer.get_threads())
        self.assertRaises(IndexError, tracer.get_curr_frame, mine)
        tracer.thread_exiting()  # no record: nothing happens


class TracedThreadsTest(unittest.TestCase):
    """Worker threads started after start_trace are taken up through bootstrap_new_thread,
    as a debug server's thread hook does."""

    def setUp(self):
        self.server = Server().init()
        threading.settrace(tracer.bootstrap_new_thread)

    def tearDown(self):
        threading.settrace(None)
        tracer.stop_trace()
        tracer.reset()

    def start_threads(self, *targets):
        threads = [threading.Thread(target=t, name="worker%d" % i) for i, t in enumerate(targets)]
        for t in threads:
            t.start()
        return threads

    def test_other_threads_wait_while_one_is_stopped(self):
        b_ready = threading.Event()
        go = threading.Event()
        b_passed = threading.Event()
        results = {}

        def runner():
            b_ready.set()
            go.wait(WAIT)
            b_passed.set()  # held back at an event before this while the stopper is stopped

        def stopper():
            tracer.stop()
            x = 1  # the stop
            return x

        def on_stop(stop):
            if stop.thread == "stopper" and "seen" not in results:
                results["seen"] = True
                go.set()
                results["passed_meanwhile"] = b_passed.wait(5 if REAL_IDENTS else WAIT)
            tracer.continue_run()

        self.server.on_stop = on_stop
        tracer.start_trace()
        run_thread = threading.Thread(target=runner, name="runner")
        run_thread.start()
        b_ready.wait(WAIT)
        stop_thread = threading.Thread(target=stopper, name="stopper")
        stop_thread.start()
        for t in (run_thread, stop_thread):
            t.join(WAIT)
        self.assertTrue(b_passed.is_set())
        self.assertEqual(results["passed_meanwhile"], not REAL_IDENTS)

    def test_debug_all_threads_off_lets_others_run(self):
        b_ready = threading.Event()
        b_passed = threading.Event()
        results = {}

        def stopper():
            tracer.stop()
            x = 1
            return x

        def runner():
            b_ready.set()
            y = 2
            b_passed.set()
            return y

        def on_stop(stop):
            if "seen" not in results:
                results["seen"] = stop.thread
                b_ready.wait(WAIT)
                results["passed_meanwhile"] = b_passed.wait(WAIT)
            tracer.continue_run()

        tracer.set_debug_all_threads(0)
        self.server.on_stop = on_stop
        tracer.start_trace()
        for t in self.start_threads(stopper, runner):
            t.join(WAIT)
        self.assertEqual(results["seen"], "worker0")
        self.assertTrue(results["passed_meanwhile"])

    def test_new_threads_are_taken_up_and_stop(self):
        def work():
            tracer.stop()
            a = 1
            b = a + 1
            return b

        stopped_in = []

        def on_stop(stop):
            stopped_in.append((stop.thread, stop.kind, stop.name))
            tracer.continue_run()

        self.server.on_stop = on_stop
        tracer.start_trace()
        # One after the other: where all idents are 1, a thread's events are skipped while
        # another holds the mutex, and its stop would land later than its first line.
        for i in range(3):
            t = threading.Thread(target=work, name="worker%d" % i)
            t.start()
            t.join(WAIT)
        self.assertEqual(stopped_in, [("worker%d" % i, "line", "work") for i in range(3)])

    @unittest.skipUnless(REAL_IDENTS, "one policy answer serves every thread when all idents are 1")
    def test_policy_ignores_a_thread(self):
        asked = []

        def policy(ident):
            # Called on the thread itself, at its first event.
            asked.append((threading.current_thread().name, ident))
            return 0 if threading.current_thread().name == "ignored" else 1

        def work():
            tracer.stop()
            a = 1
            return a

        stopped_in = []

        def on_stop(stop):
            stopped_in.append(stop.thread)
            tracer.continue_run()

        self.server.on_stop = on_stop
        tracer.set_debug_thread_cb(policy)
        tracer.start_trace()
        # Both alive at once: a thread that has ended can pass its ident on to the next one,
        # and with it the cached answer.
        gate = threading.Event()

        def gated():
            gate.wait(WAIT)
            work()

        threads = [threading.Thread(target=gated, name=name) for name in ("ignored", "debugged")]
        for t in threads:
            t.start()
        gate.set()
        for t in threads:
            t.join(WAIT)
        self.assertEqual(stopped_in, ["debugged"])
        names = [name for name, _ in asked]
        # One question per thread ident: the answer is cached.
        self.assertEqual(names.count("ignored"), 1)
        self.assertEqual(names.count("debugged"), 1)

    @unittest.skipUnless(REAL_IDENTS, "one policy answer serves every thread when all idents are 1")
    def test_policy_answers_of_idents_alike_in_their_low_bits(self):
        # Stacks of 8 GiB (less the guard page the C library adds) place consecutive threads
        # 2**33 bytes apart, and with them their idents: live threads whose idents differ
        # only above their low 32 bits.
        stopped_in = []
        self.server.on_stop = lambda stop: (stopped_in.append(stop.thread), tracer.continue_run())
        tracer.start_trace()
        parked = []
        old_size = threading.stack_size(2 ** 33 - 4096)
        try:
            for i in range(4):
                go, done = threading.Event(), threading.Event()

                def body(go=go, done=done):
                    go.wait(WAIT)
                    tracer.stop()
                    a = 1  # the stop, in a debugged thread
                    done.wait(WAIT)
                    return a

                t = threading.Thread(target=body, name="t%d" % i)
                try:
                    t.start()
                except (RuntimeError, MemoryError):
                    break  # a machine that will not map such stacks: fewer threads
                parked.append((t, go, done))
        finally:
            threading.stack_size(old_size)
        try:
            by_low_bits = {}
            for entry in parked:
                by_low_bits.setdefault(entry[0].ident % 2 ** 32, []).append(entry)
            pairs = [entries for entries in by_low_bits.values() if len(entries) > 1]
            if not pairs:
                self.skipTest("no two threads got idents alike in their low 32 bits")
            (ignored, ignored_go, _), (debugged, debugged_go, debugged_done) = pairs[0][:2]
            asked = []

            def policy(ident):
                asked.append(ident)
                return 0 if ident == ignored.ident else 1

            # Asked again at each thread's next event: the ignored thread first, which
            # stays alive with its answer kept.
            tracer.set_debug_thread_cb(policy)
            ignored_go.set()
            while ignored.ident not in asked and ignored.is_alive():
                ignored_go.wait(0.01)
            debugged_go.set()
            debugged_done.set()
            debugged.join(WAIT)
            self.assertEqual(stopped_in, [debugged.name])
        finally:
            for t, go, done in parked:
                go.set()
                done.set()
                t.join(WAIT)

    def test_failing_policy_means_debug(self):
        def policy(ident):
            raise RuntimeError("policy broken")

        def work():
            tracer.stop()
            a = 1
            return a

        stopped_in = []
        self.server.on_stop = lambda stop: (stopped_in.append(stop.thread), tracer.continue_run())
        tracer.set_debug_thread_cb(policy)
        tracer.start_trace()
        for t in self.start_threads(work):
            t.join(WAIT)
        self.assertEqual(stopped_in, ["worker0"])


class LifeCycleWhileThreadsRunTest(unittest.TestCase):
    """reset, destroy and a later init end tracing the way stop_trace does: a thread that
    was armed disarms itself at its next event, and leaves no record behind."""

    def tearDown(self):
        threading.settrace(None)
        tracer.reset()

    def test_armed_thread_disarms_at_its_next_event(self):
        for how in ("stop_trace", "reset", "destroy", "init"):
            log = LogFile()
            server = Server(log=log).init()
            threading.settrace(tracer.bootstrap_new_thread)
            tracer.start_trace()
            ready, go = threading.Event(), threading.Event()
            seen = {}

            def body():
                ready.set()  # armed by now: its first event went through bootstrap_new_thread
                go.wait(WAIT)
                a = 1
                b = a + 1
                seen["trace"] = sys.gettrace()
                return b

            t = threading.Thread(target=body)
            t.start()
            ready.wait(WAIT)
            if how == "init":
                server.init()
            else:
                getattr(tracer, how)()
            threading.settrace(None)
            go.set()
            t.join(WAIT)
            self.assertIsNone(seen["trace"], how)
            # Once per thread: the worker, and after init the calling thread, which init
            # leaves armed too.
            self.assertTrue(log.text.count("called while not tracing") <= 2, how + "\n" + log.text)
            self.assertEqual(tracer.get_tracing(), 1 if how == "stop_trace" else 0, how)
            tracer.reset()


@unittest.skipUnless(REAL_IDENTS, "where all idents are 1 no thread waits for a stopped one")
class InitWhileThreadsWaitTest(unittest.TestCase):
    """init called from a stop callback while another thread waits for the stopped one:
    the waiting thread goes on once the callback returns. Run in a child, where a thread
    left waiting for good cannot hold up the run."""

    CHILD = """
        import os
        import sys
        import threading
        from support import tracer
        from support.server import Server

        server = Server().init()
        threading.settrace(tracer.bootstrap_new_thread)
        go = threading.Event()
        ids = {}

        def runner():
            ids["runner"] = tracer.get_current_tstate_id()
            go.wait(30)
            x = 1  # waits here for the stopped thread
            return x

        def stopper():
            tracer.stop()
            a = 1  # the stop
            return a

        def on_stop(stop):
            if stop.thread != "stopper" or "stopped" in ids:
                return
            ids["stopped"] = True
            go.set()
            # The runner shows the frame of the event it waits at.
            while tracer.get_curr_frame(ids["runner"]) is None:
                go.wait(0.001)
            server.init()

        server.on_stop = on_stop
        tracer.start_trace()
        threads = [threading.Thread(target=runner, name="runner"), threading.Thread(target=stopper, name="stopper")]
        for t in threads:
            t.daemon = True
            t.start()
            while t.name == "runner" and "runner" not in ids:
                go.wait(0.001)
        for t in threads:
            t.join(10)
        sys.stdout.write(" ".join("%s %s" % (t.name, not t.is_alive()) for t in threads) + "\\n")
        sys.stdout.flush()
        os._exit(0)
    """

    def test_waiting_thread_goes_on(self):
        result = run_child(self.CHILD, timeout=30)
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual(result.out, "runner True stopper True\n", result.describe())


class ImportLockTest(unittest.TestCase):
    """A thread that holds the interpreter's import lock meets events while another thread
    is stopped, whose callback then imports a module or forks, both of which take that
    lock. The thread that holds it must not wait for the stopped one: it runs on until it
    lets the lock go, and waits at its first event after that. Run in a child, where two
    threads waiting for each other cannot hold up the run. Where all idents are 1 no thread
    waits at all."""

    CHILD = """
        import os
        import sys
        import threading
        import warnings
        try:
            import _imp as implock
        except ImportError:
            import imp as implock
        from support import tracer
        from support.logfile import LogFile
        from support.server import Server

        # 3.12 warns of a fork in a process that has threads.
        warnings.simplefilter("ignore", DeprecationWarning)
        log = LogFile()
        server = Server(log=log).init()
        threading.settrace(tracer.bootstrap_new_thread)
        holding, go = threading.Event(), threading.Event()
        state = {}

        def hold_the_lock():
            state["lock held"] = implock.lock_held()
            holding.set()
            go.wait(30)
            y = 1  # an event with the lock held, while the stopper is stopped
            return y

        class Finder(object):
            # Called with the import lock held, before the standard finders.
            def find_spec(self, name, path, target=None):
                return self.find_module(name, path)

            def find_module(self, name, path=None):
                if name == "absent_module_of_the_import_lock_test":
                    hold_the_lock()
                return None

        def importer():
            state["importer"] = tracer.get_current_tstate_id()
            if %(how)r == "finder":
                try:
                    import absent_module_of_the_import_lock_test
                except ImportError:
                    pass
            else:
                implock.acquire_lock()
                try:
                    hold_the_lock()
                finally:
                    implock.release_lock()
            x = 1
            state["importer done"] = True
            return x

        def stopper():
            # Where all idents are 1 a stop is passed over while another thread's event holds
            # the tracer mutex, which it may do while this thread runs (its log lines run
            # Python code, which lets other threads run): ask again until stopped.
            while "stopped" not in state:
                tracer.stop()
                a = 1  # the stop
            return a

        def on_stop(stop):
            if stop.thread == "stopper" and "stopped" not in state:
                state["stopped"] = True
                go.set()
                # The importer goes on to its first event after the lock is let go, and
                # waits there (or, where all idents are 1, runs to its end).
                while tracer.get_curr_frame(state["importer"]) is None and "importer done" not in state:
                    go.wait(0.001)
                state["lock held at the wait"] = implock.lock_held()
                if %(action)r == "import":
                    state["fresh"] = "colorsys" not in sys.modules
                    import colorsys
                else:
                    pid = os.fork()
                    if pid == 0:
                        os._exit(0)
                    os.waitpid(pid, 0)
                state["importer ran through the stop"] = "importer done" in state
            tracer.continue_run()

        sys.meta_path.insert(0, Finder())
        server.on_stop = on_stop
        tracer.start_trace()
        importing = threading.Thread(target=importer, name="importer")
        stopping = threading.Thread(target=stopper, name="stopper")
        for t in (importing, stopping):
            t.daemon = True
        importing.start()
        holding.wait(30)
        stopping.start()
        for t in (importing, stopping):
            t.join(30)
        tracer.stop_trace()
        for key in ("lock held", "lock held at the wait", "fresh", "importer ran through the stop", "importer done"):
            sys.stdout.write("%%s: %%s\\n" %% (key, state.get(key)))
        sys.stdout.write("alive: %%s\\n" %% [t.name for t in (importing, stopping) if t.is_alive()])
        sys.stdout.write("passed over: %%s\\n" %% ("holding the import lock" in log.text))
        sys.stdout.flush()
        os._exit(0)
    """

    def test_stop_callback_imports_or_forks(self):
        # How the importer holds the lock: inside a meta-path finder (importlib takes it), or
        # taken by the program itself, which 3.8 to 3.11 give no way to tell.
        hows = ["finder"]
        if sys.version_info >= (3, 12) or not REAL_IDENTS:
            hows.append("acquire_lock")
        actions = ["import"]
        if hasattr(os, "fork"):
            actions.append("fork")
        for how in hows:
            for action in actions:
                case = "%s, %s" % (how, action)
                result = run_child(self.CHILD % dict(how=how, action=action), timeout=30)
                self.assertEqual(result.status, 0, case + "\n" + result.describe())
                self.assertEqual(result.out.splitlines(), [
                    "lock held: True",
                    "lock held at the wait: False",
                    "fresh: %s" % (True if action == "import" else None),
                    "importer ran through the stop: %s" % (not REAL_IDENTS),
                    "importer done: True",
                    "alive: []",
                    "passed over: %s" % REAL_IDENTS,
                ], case + "\n" + result.describe())


class ThreadingLockTest(unittest.TestCase):
    """The threading module's own locks: _active_limbo_lock, which it holds while a thread
    starts and ends and which everything that lists or starts threads takes, and (3.8 to
    3.12) _shutdown_locks_lock, which a starting and an ending thread take. A thread that
    holds one must not wait for a stopped thread, whose handling may list or start threads;
    nor may its own events run the debug server's code, which may take the lock again (a
    plain lock before 3.9 waits for good then, its holder included). It passes over its
    events until it lets the lock go, and waits at its first event after. Each case runs in
    a child, where threads waiting for each other cannot hold up the run."""

    PRELUDE = """
        import os
        import sys
        import threading
        from support import tracer
        from support.logfile import LogFile
        from support.server import Server

        LOCK = getattr(threading, %(lock)r)
        log = LogFile()
        server = Server(log=log).init()
        threading.settrace(tracer.bootstrap_new_thread)
        state = {"stops": []}

        def report(*keys):
            for key in keys:
                sys.stdout.write("%%s: %%s\\n" %% (key, state.get(key)))
            sys.stdout.write("passed over: %%s\\n" %% ("lock of the threading machinery" in log.text))
            sys.stdout.flush()
            os._exit(0)

        def start_and_join(*threads):
            # This thread is not traced meanwhile: where all idents are 1, an event of its own
            # holds the tracer mutex while the others run (its log lines run Python code, which
            # lets them run), and theirs are then passed over.
            tracer.add_to_tstate_tracing(1)
            try:
                for t in threads:
                    t.daemon = True
                    t.start()
                for t in threads:
                    t.join(30)
            finally:
                tracer.add_to_tstate_tracing(-1)

        def use_the_lock():
            # What a stop's handling does that takes the lock: list the threads, or start one
            # (the bootstrap of a thread that is not a daemon takes _shutdown_locks_lock). The
            # new thread is not waited for; the child ends by os._exit.
            state["threads listed"] = len(threading.enumerate()) > 0
            t = threading.Thread(target=lambda: None)
            t.daemon = False
            t.start()
    """

    # Another thread stops while the holder meets events with the lock held: the stop's
    # handling takes the lock.
    WAITER = PRELUDE + """
        running, holding, go, done = threading.Event(), threading.Event(), threading.Event(), threading.Event()

        def holder():
            state["holder"] = tracer.get_current_tstate_id()
            # The stopper's start takes _active_limbo_lock after it has let start() return:
            # the lock is taken only once the stopper runs its own code.
            running.wait(30)
            y = hold()
            state["holder done"] = True
            done.set()
            return y

        def hold():
            with LOCK:
                holding.set()
                go.wait(30)
                y = 1  # an event with the lock held, while the stopper is stopped
                if %(returns)r:
                    return y  # the value waits on the stack while the lock is let go
            return y

        def stopper():
            running.set()
            holding.wait(30)
            # Where all idents are 1 a stop is passed over while another thread's event holds
            # the tracer mutex, which it may do while this thread runs: ask again until
            # stopped.
            while "stopped" not in state:
                tracer.stop()
                a = 1  # the stop
            return a

        def on_stop(stop):
            if stop.thread == "stopper" and "stopped" not in state:
                state["stopped"] = True
                go.set()
                use_the_lock()
                # The holder has let the lock go: it waits at its next event, or (all
                # idents 1) runs on, as far as the operating system lets it run meanwhile:
                # there it is waited for (a holder held at an event never comes).
                if %(runs_on)r:
                    done.wait(30)
                state["holder ran through the stop"] = "holder done" in state
            tracer.continue_run()

        server.on_stop = on_stop
        tracer.start_trace()
        stopping = threading.Thread(target=stopper, name="stopper")
        holding_thread = threading.Thread(target=holder, name="holder")
        start_and_join(stopping, holding_thread)
        tracer.stop_trace()
        state["alive"] = [t.name for t in (stopping, holding_thread) if t.is_alive()]
        report("stopped", "threads listed", "holder ran through the stop", "holder done", "alive")
    """

    # The holder itself reaches a breakpoint inside its with statement, then one after it.
    HOLDER = PRELUDE + """
        from fixtures import lockholder

        def on_stop(stop):
            state["stops"].append(stop.lineno)
            use_the_lock()
            tracer.continue_run()

        server.on_stop = on_stop
        path = os.path.abspath(lockholder.__file__.rstrip("co"))
        lines = [lockholder.line_of("inside"), lockholder.line_of("after")]
        for line in lines:
            tracer.set_break(path, line, 1, 0, None, 0)
        tracer.start_trace()
        t = threading.Thread(target=lockholder.holder, args=(LOCK,), name="holder")
        start_and_join(t)
        tracer.stop_trace()
        state["alive"] = t.is_alive()
        state["stops"] = ["inside" if line == lines[0] else "after" for line in state["stops"]]
        state["hits"] = [b[5] for line in lines for b in tracer.get_breaks(path, line)]
        report("stops", "hits", "threads listed", "alive")
    """

    # A thread steps through the threading module's own code as it ends, which takes the
    # locks; every stop lists the threads and starts one.
    ENDING = PRELUDE + """
        def worker():
            tracer.stop()
            return 1

        def on_stop(stop):
            state["stops"].append(stop.name)
            if len(state["stops"]) < 400:
                use_the_lock()
                tracer.step_into()
            else:
                tracer.continue_run()

        server.on_stop = on_stop
        tracer.start_trace()
        t = threading.Thread(target=worker, name="worker")
        start_and_join(t)
        tracer.stop_trace()
        state["alive"] = t.is_alive()
        state["ended"] = len(state["stops"]) < 400
        report("threads listed", "ended", "alive")
    """

    def locks(self):
        return [name for name in ("_active_limbo_lock", "_shutdown_locks_lock") if hasattr(threading, name)]

    def run_case(self, child, lock, expected, returns=False):
        case = "with %s%s" % (lock, ", returning from it" if returns else "")
        result = run_child(child % dict(lock=lock, returns=returns, runs_on=not REAL_IDENTS), timeout=60)
        self.assertEqual(result.status, 0, case + "\n" + result.describe())
        self.assertEqual(result.out.splitlines(), expected, case + "\n" + result.describe())

    def test_another_thread_stops_while_one_holds_a_lock(self):
        # The holder's with statement ends, or is left by a return; from 3.10 either way its
        # last line event comes with the lock still held.
        for lock in self.locks():
            for returns in (False, True):
                self.run_case(self.WAITER, lock, [
                    "stopped: True",
                    "threads listed: True",
                    "holder ran through the stop: %s" % (not REAL_IDENTS),
                    "holder done: True",
                    "alive: []",
                    "passed over: True",
                ], returns)

    def test_the_holder_passes_over_its_own_breakpoint(self):
        for lock in self.locks():
            self.run_case(self.HOLDER, lock, [
                "stops: ['after']",
                "hits: [0, 1]",
                "threads listed: True",
                "alive: False",
                "passed over: True",
            ])

    def test_a_thread_steps_through_the_threading_module_as_it_ends(self):
        self.run_case(self.ENDING, "_active_limbo_lock", [
            "threads listed: True",
            "ended: True",
            "alive: False",
            "passed over: True",
        ])


class PolicyAnswerTest(unittest.TestCase):
    """What the debug policy answers, however odd, is read without leaving an error behind
    for the program: an error pending past the event shows up in the program at an
    unrelated line (or aborts a debug interpreter), so each case runs in a child."""

    CHILD = """
        import os
        from support import tracer
        from support.logfile import LogFile
        from support.server import Server
        from fixtures import breakpoints as prog

        log = LogFile() if %(log)s else None
        server = Server(log=log).init()
        path = os.path.abspath(prog.__file__)
        tracer.set_break(path[:-1] if path.endswith(".pyc") else path, prog.line_of("hot"), 1, 0, None, 0)
        tracer.start_trace()
        tracer.continue_run()
        # Asked at the next event, a line that does not stop.
        tracer.set_debug_thread_cb(lambda ident: %(answer)s)
        x = len("abc")
        prog.loop(x)
        tracer.stop_trace()
        print("stops %%d" %% len(server.stops))
        if log is not None:
            print("logged %%d" %% log.text.count("debug_thread_cb"))
    """

    def test_answers(self):
        cases = [
            # answer -> whether the thread is debugged
            ("1", True),
            ("2", True),
            ("0", False),
            # Nonzero however wide: never cut down to its low bits.
            ("1 << 32", True),
            # Answers that are not integers debug the thread, as a failing callback does.
            ("'yes'", True),
            ("None", True),
            ("[1]", True),
            ("1 << 80", True),
        ]
        for answer, debugged in cases:
            result = run_child(self.CHILD % dict(answer=answer, log=False))
            self.assertEqual(result.status, 0, answer + "\n" + result.describe())
            self.assertEqual(result.out, "stops 3\n" if debugged else "stops 0\n", answer + "\n" + result.describe())

    def test_answer_that_is_not_an_integer_is_logged(self):
        result = run_child(self.CHILD % dict(answer="'yes'", log=True))
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual(result.out.splitlines()[0], "stops 3")
        self.assertNotEqual(result.out.splitlines()[1], "logged 0", result.out)


@unittest.skipUnless(hasattr(os, "fork"), "needs fork")
class SignalWhileHeldTest(unittest.TestCase):
    """A signal sent to the main thread while it waits at an event for a stopped thread.
    While debugging goes on, its handler runs where the interpreter runs it, traced: the
    exception it raises meets the exception policy. Once debugging has stopped (a debug
    server that ends the program at another thread's stop stops debugging before that
    thread goes on), it runs as the main thread comes back from the wait, before any more of
    its line, where from 3.10 the interpreter would look for handlers at some instructions
    only. A handler's exception is raised there; a handler that sets a trace function keeps
    it, the event passed over. Where all idents are 1 no thread waits for another."""

    CHILD = """
        import os
        import signal
        import sys
        import threading
        from support import tracer
        from support.server import Server

        class Ended(Exception):
            pass

        def own_trace(frame, event, arg):
            return None

        def on_signal(signum, frame):
            if %(action)r != "settrace":
                raise Ended()
            sys.settrace(own_trace)

        signal.signal(signal.SIGUSR1, on_signal)
        # Every exception stops: the handler's too, where it is traced.
        server = Server(exception_mode=1).init()
        threading.settrace(tracer.bootstrap_new_thread)
        main_ident = threading.current_thread().ident
        go = threading.Event()
        state = {}

        def stopper():
            go.wait(30)
            tracer.stop()
            a = 1  # the stop
            return a

        def on_stop(stop):
            if stop.name == "on_signal":
                state["stop in the handler"] = "%%s %%s" %% (stop.kind, stop.thread)
            if stop.thread == "stopper" and "held" not in state:
                # The main thread waits at its next event.
                while tracer.get_curr_frame(state["main"]) is None:
                    go.wait(0.001)
                state["held"] = len(tracer.get_curr_frame(state["main"]).f_locals["trail"])
                if %(action)r != "traced":
                    tracer.stop_trace()
                signal.pthread_kill(main_ident, signal.SIGUSR1)
            tracer.continue_run()

        def loop(trail):
            go.set()
            while len(trail) < 10 ** 6:
                trail.append(1)
                trail.append(2)
                trail.append(3)
            return "ran to its end"

        server.on_stop = on_stop
        state["main"] = tracer.get_current_tstate_id()
        tracer.start_trace()
        t = threading.Thread(target=stopper, name="stopper")
        t.start()
        trail = []
        try:
            state["end"] = loop(trail)
        except Ended:
            state["end"] = "raised"
        state["trace"] = "own" if sys.gettrace() is own_trace else "other"
        sys.settrace(None)
        t.join(30)
        tracer.stop_trace()
        state["ran after the wait"] = len(trail) - state["held"]
        for key in ("end", "ran after the wait", "trace", "stop in the handler"):
            sys.stdout.write("%%s: %%s\\n" %% (key, state.get(key)))
        sys.stdout.flush()
        os._exit(0)
    """

    @unittest.skipUnless(REAL_IDENTS and hasattr(signal, "pthread_kill"), "no thread waits for another")
    def test_where_the_handler_runs(self):
        cases = [
            # Where the interpreter runs it, after as much of the line as it runs first.
            ("traced", {"end": "raised", "trace": "other", "stop in the handler": "exception MainThread"}),
            # Tracing stopped meanwhile: at the end of the wait.
            ("raise", {"end": "raised", "ran after the wait": "0", "trace": "other", "stop in the handler": "None"}),
            # The event would take the thread's trace function away.
            ("settrace", {"end": "ran to its end", "trace": "own", "stop in the handler": "None"}),
        ]
        for action, expected in cases:
            result = run_child(self.CHILD % dict(action=action), timeout=30)
            self.assertEqual(result.status, 0, action + "\n" + result.describe())
            found = dict(line.split(": ", 1) for line in result.out.splitlines())
            self.assertEqual(dict((key, found.get(key)) for key in expected), expected,
                             action + "\n" + result.describe())


class ForkTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().init()

    def tearDown(self):
        tracer.reset()

    def test_forked_child_is_traced_by_nobody(self):
        def step(stop):
            tracer.step_into()

        self.server.on_stop = step
        read_end, write_end = os.pipe()

        def body():
            pid = os.fork()
            if pid == 0:
                # Every event here would stop in the parent; in the child none does.
                before = len(self.server.stops)
                a = 1
                b = a + 1
                os.write(write_end, str(len(self.server.stops) - before + b - 2).encode("ascii"))
                os._exit(0)
            os.waitpid(pid, 0)
            return pid

        self.server.run(body)
        os.close(write_end)
        child_stops = os.read(read_end, 100)
        os.close(read_end)
        self.assertEqual(child_stops, b"0")
        self.assertTrue(any(s.name == "body" for s in self.server.stops))

    def test_trace_dispatch_in_a_child_forked_while_another_thread_is_stopped(self):
        # A thread that the tracer never armed forks while the main thread is stopped: the
        # child's tracer mutex stays taken by a thread the child does not have, and the
        # module's Python-level trace function must pass over the child's events as the
        # interpreter-level one does.
        result = run_child("""
import os, signal, sys, threading, warnings
from support import tracer
from support.server import Server
# The warning of a fork in a threaded process (3.12+) would import in the forking thread,
# which arms it in the parent: it would then wait for the stopped thread, which waits for it.
warnings.simplefilter("ignore", DeprecationWarning)
server = Server().init()
stopped = threading.Event()
forked = threading.Event()

def traced():
    return 1

def forker():
    stopped.wait()
    pid = os.fork()
    if pid == 0:
        signal.alarm(%d)
        sys.settrace(tracer.trace_dispatch)
        traced()
        sys.settrace(None)
        os.write(1, b"child done\\n")
        os._exit(0)
    os.waitpid(pid, 0)
    forked.set()

t = threading.Thread(target=forker)
t.start()

def on_stop(stop):
    stopped.set()
    forked.wait()
    tracer.continue_run()

server.on_stop = on_stop
server.run(traced)
t.join()
print("parent done")
""" % WAIT, timeout=WAIT)
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual(result.out.splitlines(), ["child done", "parent done"], result.describe())


if __name__ == "__main__":
    unittest.main()
