"""Python code that runs in the middle of the tracer's own work and calls the module back:
finalizers of what the tracer releases, weak-reference callbacks, audit hooks, the
conversion of an answer, the code of a stop callback. The module function called back
empties what it empties at once, for every later step; the work it interrupted never uses
what was dropped. Each case runs in a child whose freed memory the C library overwrites
(MALLOC_PERTURB_), so that a use after free shows as a crash or a wrong answer."""
import gc
import os
import sys
import unittest

from fixtures import reentry
from support.child import run_child

HEADER = """
import sys
import threading
from support import tracer
from support.server import Server
from fixtures import reentry

server = Server().init()
"""

PERTURB = {"MALLOC_PERTURB_": "165"}


class ReentryCase(unittest.TestCase):
    def run_case(self, code, expected):
        result = run_child(HEADER + code, timeout=60, env=PERTURB)
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual(result.out.splitlines(), expected, result.describe())
        return result


class PathTableCollectionTest(ReentryCase):
    """The path table lets go of code objects that only it holds, every few thousand lookups;
    what that release runs (a finalizer, a weak reference's callback) may edit the
    breakpoints or start the tracer afresh."""

    TRIGGERS = ("finalizer", "weakref")

    def run_triggers(self, code, expected, **values):
        for trigger in self.TRIGGERS:
            values["trigger"] = repr(trigger)
            self.run_case(code % values, expected)

    # A breakpoint on a hot line whose condition is always false: the line's break test runs
    # at every iteration, and one of its lookups lets the dropped code go.
    BREAK_TEST = """
g = reentry.dropped_function(%(action)s, reentry.FILE, %(trigger)s)
tracer.set_break(reentry.FILE, reentry.HOT_LINE, 1, 0, "0", 0)
%(more)s
tracer.start_trace()
g()
del g
reentry.hot(30000)
tracer.stop_trace()
print(tracer.get_breaks(reentry.FILE, reentry.HOT_LINE))
print(tracer.get_changed_bps_lists()[0])
tracer.reset()
"""

    def test_break_test_meets_its_breakpoint_cleared(self):
        # The line's only breakpoint, matched before: the short course of the test.
        self.run_triggers(self.BREAK_TEST, ["[]", "[]"],
                          action="lambda: tracer.clear_breaks(reentry.FILE, reentry.HOT_LINE)", more="")

    def test_break_test_meets_a_reset(self):
        # A second breakpoint on the same line number, of another file: the whole course.
        self.run_triggers(self.BREAK_TEST, ["[]", "[]"], action="tracer.reset",
                          more='tracer.set_break("/nowhere/other.py", reentry.HOT_LINE, 1, 0, None, 0)')

    def test_collection_meets_init(self):
        # Several dropped codes in one batch, each starting the tracer afresh.
        self.run_triggers("""
dropped = [reentry.dropped_function(server.init, reentry.FILE, %(trigger)s) for i in range(3)]
tracer.set_break(reentry.FILE, 1, 1, 0, None, 0)
tracer.start_trace()
for g in dropped:
    g()
del g, dropped
reentry.calls(30000)
tracer.stop_trace()
print(tracer.get_file_breaks(reentry.FILE))
""", ["[]"])


class ReleaseTest(ReentryCase):
    """What the tracer releases may be the last reference to an object with a finalizer."""

    # Stops: outer's first line, into inner, over its lines to its return, then over once
    # more, which stops in outer with the stop frame (inner's, now ended) held only by the
    # tracer: the stepping function given then lets it go, and inner's local resets.
    STEPPING = """
script = [tracer.step_into, tracer.step_over, tracer.step_over, tracer.step_over, tracer.%s]
stops = []

def on_stop(stop):
    stops.append("%%s %%s %%d" %% (stop.kind, stop.name, stop.lineno))
    del server.stops[:]
    script.pop(0)()

server.on_stop = on_stop
server.run(reentry.outer, tracer.reset)
print(stops)
"""

    def test_stepping_functions_release_the_old_stop_frame(self):
        expected = [str(["line outer %d" % reentry.OUTER_FIRST, "line inner %d" % reentry.INNER_FIRST,
                         "line inner %d" % (reentry.INNER_FIRST + 1), "return inner %d" % (reentry.INNER_FIRST + 1),
                         "line outer %d" % (reentry.OUTER_FIRST + 1)])]
        for fn in ("continue_run", "step_into", "step_over", "step_out", "stop"):
            self.run_case(self.STEPPING % fn, expected)

    def test_marking_frames_releases_their_trace_function(self):
        self.run_case("""
def run():
    sys._getframe().f_trace = reentry.Finalizer(tracer.reset)
    tracer.start_trace()
    return tracer.get_tracing()
print("tracing %d" % run())
""", ["tracing 0"])

    def test_clearing_locations_releases_a_location(self):
        self.run_case("""
for n in range(6):
    loc = reentry.FinalizingInt(n + 1)
    loc.action = tracer.clear_exception_ignores
    tracer.ignore_exception_loc("/nowhere/f%d.py" % n, loc, 1)
del loc
tracer.clear_exception_ignores()
print(tracer.exception_loc_ignored("/nowhere/f0.py", 1))
""", ["0"])


class CallbackTest(ReentryCase):
    """Python code the tracer calls on purpose, which calls it back."""

    def test_policy_answer_replaces_the_policy(self):
        self.run_case("""
class Answer(object):
    def __index__(self):
        tracer.set_debug_thread_cb(lambda ident: 1)
        return 1
    __int__ = __index__

tracer.set_debug_thread_cb(lambda ident: Answer())
tracer.start_trace()
reentry.calls(100)
tracer.stop_trace()
print("done")
""", ["done"])

    @unittest.skipIf(sys.version_info < (3, 8), "audit hooks are 3.8+")
    def test_audit_hook_resets_while_a_thread_is_armed_or_disarmed(self):
        # An audit hook on sys.settrace, which every arming and disarming raises, resets
        # the tracer at the event `armed` counts down to.
        hook = """
armed = [0]
def hook(event, args):
    if event == "sys.settrace" and armed[0] > 0:
        armed[0] -= 1
        if armed[0] == 0:
            tracer.reset()
sys.addaudithook(hook)
"""
        cases = [
            "armed[0] = 1\ntracer.start_trace()",
            "tracer.start_trace()\narmed[0] = 1\ntracer.stop_trace()",
            # A new thread taken up by its first event (after the thread's own sys.settrace).
            "tracer.start_trace()\nthreading.settrace(tracer.bootstrap_new_thread)\narmed[0] = 2\n"
            "t = threading.Thread(target=reentry.calls, args=(10,))\nt.start()\nt.join()",
            # A thread that meets the tracer through the Python-level trace function.
            "tracer.start_trace()\n"
            "def run():\n    sys.settrace(tracer.trace_dispatch)\n    armed[0] = 1\n    reentry.calls(10)\n"
            "t = threading.Thread(target=run)\nt.start()\nt.join()",
        ]
        for case in cases:
            self.run_case(hook + case + "\nprint('tracing %d' % tracer.get_tracing())", ["tracing 0"])


class WalkTest(ReentryCase):
    """start_trace and stop_trace walk every thread's frames, and run Python code on the way
    (the log writer, a key of the internal-modules dictionary, the finalizers of a
    collection that an allocation starts): another thread can run meanwhile, and a thread
    that ends takes its frames and its thread state with it."""

    # A thread parked before tracing starts; `end_worker()` lets it end and returns once the
    # interpreter has dropped its thread state. Once `watch(line)` has been called, the
    # trigger runs end_worker at the first walk line starting so (written by a log writer
    # of Python code), when the worker's frames are looked up among the debugger's own files
    # (a key whose __eq__ runs), or at the first collection after that line (with a log
    # writer of C code; every allocation of an object that a collection looks at starts
    # one, but from 3.12 a collection waits for Python code to run). The worker's record,
    # made before it ended, stays, as that of any thread that ends unannounced.
    PROGRAM = """
import gc
import os
try:
    from cStringIO import StringIO
except ImportError:
    from io import StringIO

release = threading.Event()
parked = threading.Event()
watched = []

def worker():
    parked.set()
    release.wait()

def end_worker():
    ident = t.ident
    release.set()
    t.join()
    while ident in sys._current_frames():
        pass

class Log(object):
    def write(self, text):
        if watched and text.startswith(watched[0]) and not release.is_set():
            end_worker()
    def flush(self):
        pass

class Key(object):
    def __init__(self, name):
        self.name = name
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        if not release.is_set():
            end_worker()
        return False

def on_collection(phase, info):
    if watched and watched[0] in log.getvalue() and not release.is_set():
        end_worker()

def watch(line):
    watched.append(line)
    if trigger == "collection":
        gc.callbacks.append(on_collection)
        gc.set_threshold(1)

thresholds = gc.get_threshold()
trigger = %(trigger)r
log = {"log": Log(), "key": None, "collection": StringIO()}[trigger]
internal = {}
if trigger == "key":
    internal[Key(os.path.abspath(threading.__file__).replace(".pyc", ".py"))] = 1
server.init_args = server.init_args[:10] + (log, internal)
server.init()
t = threading.Thread(target=worker)
t.daemon = True
t.start()
parked.wait()
%(walk)s
gc.set_threshold(*thresholds)
if trigger == "collection":
    gc.callbacks.remove(on_collection)
print("ended %%s, threads %%d" %% (release.is_set(), len(tracer.get_threads())))
tracer.reset()
"""

    START = "watch('\\tinserting into thread state')\ntracer.start_trace()"
    STOP = "tracer.start_trace()\nwatch('\\tremoving from thread state')\ntracer.stop_trace()"
    # The worker is the newest thread: its frames are walked first. Only marking looks
    # the frames' files up, and makes frame objects (3.11+) that a collection may follow.
    CASES = [(START, "log"), (START, "key"), (STOP, "log")]
    if hasattr(gc, "callbacks"):  # 2.7 runs no Python code of its own at a collection
        CASES.append((START, "collection"))

    def test_a_thread_ends_while_its_frames_are_walked(self):
        for walk, trigger in self.CASES:
            self.run_case(self.PROGRAM % dict(walk=walk, trigger=trigger), ["ended True, threads 2"])


@unittest.skipUnless(hasattr(os, "fork"), "needs fork")
class ForkTest(ReentryCase):
    def test_fork_child_keeps_only_the_forking_threads_steps(self):
        # Another thread is in a step (the import callback of register_module waits) when
        # the main thread forks: in the child, where that thread is gone, what a module
        # function drops is still let go when the function returns.
        self.run_case("""
import os
waiting = threading.Event()
go_on = threading.Event()
def import_cb(module):
    waiting.set()
    go_on.wait()
tracer.set_import_cb(import_cb)
t = threading.Thread(target=tracer.register_module, args=(sys,))
t.start()
waiting.wait()
seen = []
loc = reentry.FinalizingInt(1)
loc.action = lambda: seen.append("finalized")
pid = os.fork()
if pid == 0:
    tracer.ignore_exception_loc("/nowhere/f.py", loc, 1)
    del loc
    tracer.clear_exception_ignores()
    os.write(1, ("child %s\\n" % seen).encode())
    os._exit(0)
os.waitpid(pid, 0)
go_on.set()
t.join()
print("parent")
""", ["child ['finalized']", "parent"])

    def test_fork_in_a_release_at_the_end_of_a_step(self):
        # The finalizer of what a module function dropped runs as that function's step
        # ends, and forks: the child goes on from there with its own count, which must be
        # exact once the step has ended (in the child, a frame's old trace function whose
        # finalizer resets the tracer is let go under the walk that marks the frames, and
        # must wait for it).
        self.run_case("""
import os
pids = []
loc = reentry.FinalizingInt(1)
loc.action = lambda: pids.append(os.fork())
tracer.ignore_exception_loc("/nowhere/f.py", loc, 1)
del loc
tracer.clear_exception_ignores()
if pids == [0]:
    def run():
        sys._getframe().f_trace = reentry.Finalizer(tracer.reset)
        tracer.start_trace()
        return tracer.get_tracing()
    os.write(1, ("child tracing %d\\n" % run()).encode())
    os._exit(0)
os.waitpid(pids[0], 0)
print("parent")
""", ["child tracing 0", "parent"])

if __name__ == "__main__":
    unittest.main()
