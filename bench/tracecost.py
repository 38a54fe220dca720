#!/usr/bin/env python
"""tracecost: what tracing costs, side by side.

Runs the same workloads untraced, under an empty C trace function (the helper module
`tracefloor`, the floor for any trace function of this kind), under morvantile, under the
standard library's bdb with the same breakpoints, and under pydevd's Cython tracer where that
package is installed, and prints per-event costs and ratios. Each interpreter asked for runs
its own child processes; nothing here ever fails on a slow machine.

    tracecost.py [--python LABEL|PATH|all]... [--build-dir DIR] [--size F] [--repeat N]

Runs under Python 2.7 and 3.x alike.
"""
from __future__ import division, print_function

import gc
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

try:
    now = time.perf_counter
except AttributeError:  # Python 2
    now = time.time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_IMPORT = __import__
SETTRACE = sys.settrace  # pydevd replaces sys.settrace with a warning wrapper
WAIT = 120.0  # seconds; reached only when something is broken

COLUMN_TITLES = {"untraced": "untraced", "emptyC": "empty C", "morvantile": "morvantile",
                 "bdb": "bdb", "pydevd": "pydevd (Cython)"}
DEPTH = 50

# ---------------------------------------------------------------------------------------
# Workloads: generated into a temporary folder and imported from there.

HEADER = "try:\n    R = xrange\nexcept NameError:\n    R = range\n"

CALLS_SRC = HEADER + """
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)

def run(n):
    total = 0
    for i in R(n):
        total += fib(12)
    return total

def run_holding_record(n):
    # A frame that caught an exception keeps its record for as long as it runs: the same
    # loop runs below it.
    try:
        raise KeyError(n)
    except KeyError:
        pass
    return run(n)
"""

LOOPS_SRC = HEADER + """
def run(n):
    s = 0
    for i in R(n):
        j = i & 7
        if j == 3:
            s -= j
        s += i
    return s
"""

SPREAD_MODULES = 50
SPREAD_STRIDE = 12  # more than the lines of one module

SPREAD_PART_SRC = HEADER + """%(padding)s
def f(a):
    b = a * 2
    return b - a

def g(a):
    t = 0
    for k in R(3):
        t += f(a + k)
    return t
"""

DEEP_SRC = HEADER + """
def leaf(i):
    return i & 3

def deep(d, n):
    if d > 0:
        return deep(d - 1, n)
    s = 0
    i = 0
    while i < n:
        s += leaf(i)
        i += 1
    return s

def driver(d, n):
    x = deep(d, n)
    return x

def stepper(m):
    s = 0
    for i in R(m):
        s += i
    return s

def bphits(m):
    s = 0
    for i in R(m):
        s += i
    return s
"""

OTHER_LINES = 800


def spread_driver_src():
    names = ["wl_spread_%02d" % k for k in range(SPREAD_MODULES)]
    return (HEADER + "".join("import %s\n" % n for n in names) +
            "MODS = (%s,)\n" % ", ".join(names) + """
def run(n):
    total = 0
    for i in R(n):
        for m in MODS:
            total += m.g(i)
    return total
""")


class Workload(object):
    """One workload: module name, its run(n) function, the units for a size of 1 (about a
    million events), the hot line (text) and a condition that is false there."""

    def __init__(self, name, module, per_unit, hot_module, hot_text, cond):
        self.name = name
        self.module = module
        self.per_unit = per_unit
        self.hot_module = hot_module
        self.hot_text = hot_text
        self.cond = cond


WORKLOADS = [
    Workload("calls", "wl_calls", 1862, "wl_calls", "if n < 2:", "n < 0"),
    Workload("loops", "wl_loops", 4.1, "wl_loops", "s += i", "i < 0"),
    Workload("spread", "wl_spread", 1150, "wl_spread", "total += m.g(i)", "i < 0"),
]


def line_of(path, text):
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if line.strip() == text:
                return number
    raise RuntimeError("no line %r in %s" % (text, path))


class Workspace(object):
    def __init__(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="tracecost-"))
        files = {"wl_calls": CALLS_SRC, "wl_loops": LOOPS_SRC, "wl_deep": DEEP_SRC,
                 "wl_spread": spread_driver_src(),
                 "wl_other": "".join("v%d = %d\n" % (i, i) for i in range(1, OTHER_LINES + 1))}
        for k in range(SPREAD_MODULES):
            # Each module's lines get numbers of their own: only the other module shares them.
            padding = "".join("# padding\n" for _ in range(SPREAD_STRIDE * k))
            files["wl_spread_%02d" % k] = SPREAD_PART_SRC % {"padding": padding}
        for name, src in files.items():
            with open(os.path.join(self.dir, name + ".py"), "w") as f:
                f.write(src)
        sys.path.insert(0, self.dir)
        self.modules = {}
        for name in sorted(files):
            self.modules[name] = __import__(name)

    def path(self, module):
        return os.path.join(self.dir, module + ".py")

    def close(self):
        shutil.rmtree(self.dir, True)


# ---------------------------------------------------------------------------------------
# Stops: every tracer hands each stop to POLICY(frame, kind), which answers what the stopped
# thread does next: "into", "over" or "continue".

class Unexpected(object):
    stops = 0


def default_policy(frame, kind):
    Unexpected.stops += 1
    return "continue"


POLICY = default_policy


def set_policy(policy):
    global POLICY
    POLICY = policy or default_policy


class Untraced(object):
    name = "untraced"
    can_stop = False
    can_break = True  # breakpoints are ignored, the run is the baseline

    def set_breaks(self, bps):
        pass

    def clear_breaks(self):
        pass

    def start(self, stepping):
        pass

    def finish(self):
        pass

    def run_timed(self, func, args, stepping=False):
        self.start(stepping)
        try:
            t0 = now()
            func(*args)
            t1 = now()
        finally:
            self.finish()
        return t1 - t0

    # Threads: begin_threads arms the hook for new threads; request_stop stops the caller.
    def begin_threads(self):
        pass

    def end_threads(self):
        threading.settrace(None)

    def request_stop(self):
        POLICY(sys._getframe(1), "line")


class EmptyC(Untraced):
    name = "emptyC"

    def __init__(self, floor):
        self.floor = floor

    def start(self, stepping):
        self.floor.empty()

    def finish(self):
        self.floor.off()

    def begin_threads(self):
        threading.settrace(self.floor.thread_empty)


class Morvantile(Untraced):
    name = "morvantile"
    can_stop = True

    def __init__(self, mod):
        self.mod = mod
        self.can_break = hasattr(mod, "set_break")
        actions = {"into": mod.step_into, "over": mod.step_over, "continue": mod.continue_run}

        def stop(frame, kind):
            actions[POLICY(frame, kind)]()

        def line_cb(frame, changed):
            stop(frame, "line")

        def return_cb(frame, value, changed):
            stop(frame, "return")

        def exception_cb(frame, exc, changed):
            stop(frame, "exception")

        def nothing(*args):
            pass

        mod.init(0.0, 0, nothing, nothing, line_cb, return_cb, exception_cb, nothing, None,
                 DEFAULT_IMPORT, None, {})

    def set_breaks(self, bps):
        for path, line, cond in bps:
            self.mod.set_break(path, line, 1, 0, cond, 0)

    def clear_breaks(self):
        if self.can_break:
            self.mod.clear_all_breaks()
            self.mod.get_changed_bps_lists()

    def start(self, stepping):
        self.mod.start_trace()
        if stepping:
            self.mod.step_into()
        else:
            self.mod.continue_run()

    def finish(self):
        self.mod.stop_trace()

    def begin_threads(self):
        self.mod.set_debug_all_threads(0)
        self.mod.start_trace()
        self.mod.continue_run()
        threading.settrace(self.mod.bootstrap_new_thread)

    def end_threads(self):
        threading.settrace(None)
        self.mod.stop_trace()
        self.mod.set_debug_all_threads(1)

    def request_stop(self):
        self.mod.stop()


class BdbTracer(Untraced):
    """bdb, with one breakpoint on a line that never runs always set: without any breakpoint
    bdb's continue removes its trace function altogether."""
    name = "bdb"
    can_stop = True

    def __init__(self, dummy):
        import bdb
        self.bdb = bdb
        self.dummy = dummy
        self.local = threading.local()

        class BenchBdb(bdb.Bdb):
            def act(self, frame, kind):
                action = POLICY(frame, kind)
                if action == "into":
                    self.set_step()
                elif action == "over":
                    self.set_next(frame)
                else:
                    self.set_continue()

            def user_call(self, frame, args):
                pass

            def user_line(self, frame):
                self.act(frame, "line")

            def user_return(self, frame, value):
                self.act(frame, "return")

            def user_exception(self, frame, exc_info):
                self.act(frame, "exception")

        self.cls = BenchBdb
        self.dbg = BenchBdb()
        self.clear_breaks()

    def set_breaks(self, bps):
        for path, line, cond in bps:
            err = self.dbg.set_break(path, line, False, cond)
            if err:
                raise RuntimeError("bdb: %s" % err)

    def clear_breaks(self):
        self.dbg.clear_all_breaks()
        bp = self.bdb.Breakpoint
        bp.next, bp.bplist, bp.bpbynumber = 1, {}, [None]
        self.dbg.set_break(self.dummy[0], self.dummy[1])

    def arm(self, dbg, frame, stepping):
        dbg.reset()
        dbg.botframe = frame
        if stepping:
            dbg._set_stopinfo(None, None)
        else:
            dbg._set_stopinfo(frame, None, -1)

    def run_timed(self, func, args, stepping=False):
        self.arm(self.dbg, sys._getframe(), stepping)
        sys.settrace(self.dbg.trace_dispatch)
        try:
            t0 = now()
            func(*args)
            t1 = now()
        finally:
            sys.settrace(None)
        return t1 - t0

    def begin_threads(self):
        owner = self

        def hook(frame, event, arg):
            dbg = owner.cls()
            dbg.breaks = dict(owner.dbg.breaks)
            owner.local.dbg = dbg
            owner.arm(dbg, frame.f_back, False)
            sys.settrace(dbg.trace_dispatch)
            return dbg.trace_dispatch(frame, event, arg)

        threading.settrace(hook)

    def request_stop(self):
        self.local.dbg.set_trace(sys._getframe(1))


class Pydevd(Untraced):
    """pydevd's Cython tracer, run in-process without a client: stops go to POLICY instead of
    waiting for commands, and the thread's stepping state is set as its commands would."""
    name = "pydevd"
    can_stop = True

    def __init__(self):
        import pydevd
        from _pydevd_bundle import pydevd_trace_dispatch
        if not pydevd_trace_dispatch.USING_CYTHON:
            raise ImportError("pydevd's Cython tracer is not available")
        from _pydevd_bundle.pydevd_api import PyDevdAPI
        from _pydevd_bundle.pydevd_comm import WriterThread
        from _pydevd_bundle.pydevd_comm_constants import CMD_STEP_INTO, CMD_STEP_OVER
        from _pydevd_bundle.pydevd_constants import STATE_RUN
        from _pydevd_bundle.pydevd_additional_thread_info import set_additional_thread_info
        self.info_of = set_additional_thread_info
        self.STATE_RUN, self.CMD_STEP_INTO, self.CMD_STEP_OVER = STATE_RUN, CMD_STEP_INTO, CMD_STEP_OVER
        self.api = PyDevdAPI()
        py_db = self.py_db = pydevd.PyDB()
        py_db.writer = WriterThread(pydevd.NULL, py_db, terminate_on_socket_close=False)
        py_db.ready_to_run = True
        self.next_id = 1
        owner = self

        def do_wait_suspend(thread, frame, event, arg, *rest, **kw):
            action = POLICY(frame, event)
            owner.set_step(thread, action, frame)

        py_db.do_wait_suspend = do_wait_suspend

    def set_step(self, thread, action, frame):
        info = self.info_of(thread)
        if action == "into":
            cmd, stop = self.CMD_STEP_INTO, None
        elif action == "over":
            cmd, stop = self.CMD_STEP_OVER, frame
        else:
            cmd, stop = -1, None
        info.pydev_original_step_cmd = cmd
        info.pydev_step_cmd = cmd
        info.pydev_step_stop = stop
        info.pydev_state = self.STATE_RUN
        if frame is not None and action != "continue":
            self.py_db.set_trace_for_frame_and_parents(frame)

    def set_breaks(self, bps):
        for path, line, cond in bps:
            result = self.api.add_breakpoint(self.py_db, self.api.filename_to_server(path), "python-line",
                                             self.next_id, line, cond, "None", None, "NONE", None, False)
            self.next_id += 1
            if result.error_code != 0:
                raise RuntimeError("pydevd: breakpoint %s:%d refused (%s)" % (path, line, result.error_code))

    def clear_breaks(self):
        self.api.remove_all_breakpoints(self.py_db, "*")

    def start(self, stepping):
        self.set_step(threading.current_thread(), "into" if stepping else "continue", None)
        self.py_db.enable_tracing()

    def finish(self):
        self.py_db.disable_tracing()

    def begin_threads(self):
        self.py_db.enable_tracing()
        threading.settrace(self.py_db.trace_dispatch)

    def end_threads(self):
        threading.settrace(None)
        self.py_db.disable_tracing()

    def request_stop(self):
        frame = sys._getframe(1)
        self.set_step(threading.current_thread(), "into", frame)


def make_tracer(name, ws):
    """The tracer object, or a string saying why it cannot run here."""
    try:
        if name == "untraced":
            return Untraced()
        if name == "emptyC":
            return EmptyC(__import__("tracefloor"))
        if name == "morvantile":
            return Morvantile(__import__("morvantile%d%dcyg" % sys.version_info[:2]))
        if name == "bdb":
            return BdbTracer((ws.path("wl_other"), OTHER_LINES))
        if name == "pydevd":
            return Pydevd()
    except ImportError as e:
        return "n/a: %s" % e
    raise ValueError(name)


# ---------------------------------------------------------------------------------------
# Measuring, in a child process per group of tracers.

def units(workload, size):
    return max(1, int(round(size * 1e6 / workload.per_unit)))


def count_events(floor, func, args):
    floor.count()
    try:
        func(*args)
    finally:
        floor.off()
    return list(floor.counts())


def line_hits(func, args, path, line):
    """Line events of (path, line), and the line numbers run in workload files, counted by a
    Python trace function."""
    hits = [0]
    lines = set()

    def local(frame, event, arg):
        if event == "line":
            lines.add(frame.f_lineno)
            if frame.f_lineno == line and frame.f_code.co_filename == path:
                hits[0] += 1
        return local

    def glob(frame, event, arg):
        if os.path.basename(frame.f_code.co_filename).startswith("wl_"):
            return local
        return None

    SETTRACE(glob)
    try:
        func(*args)
    finally:
        SETTRACE(None)
    return hits[0], lines


def eval_cost(func, args, path, line, cond, count):
    """Seconds for count evaluations of cond's compiled code in the frame at (path, line) (the
    frame's locals made, fast to locals, and the code object evaluated), and for count turns
    of an empty loop, each the best of five. The cost is their difference: the best of each
    is taken first, as the best of a difference would favour a run whose empty loop was slowed."""
    code = compile(cond, "<condition>", "eval")
    result = []

    def local(frame, event, arg):
        if event == "line" and frame.f_lineno == line and not result:
            g = frame.f_globals
            rng = range(count)
            best_eval = best_empty = None
            for _ in range(5):
                t0 = now()
                for _ in rng:
                    eval(code, g, frame.f_locals)
                t1 = now()
                for _ in rng:
                    pass
                t2 = now()
                best_eval = t1 - t0 if best_eval is None else min(best_eval, t1 - t0)
                best_empty = t2 - t1 if best_empty is None else min(best_empty, t2 - t1)
            result.append((best_eval, best_empty))
        return local

    def glob(frame, event, arg):
        if frame.f_code.co_filename == path:
            return local
        return None

    SETTRACE(glob)
    try:
        func(*args)
    finally:
        SETTRACE(None)
    return result[0]


EVAL_COUNT = 20000  # evaluations of a condition per measurement


def bp100_lines(hot_lines):
    """100 line numbers of the other module: every hot line number first, then the rest."""
    chosen = sorted(l for l in hot_lines if l <= OTHER_LINES)[:100]
    extra = [l for l in range(1, OTHER_LINES + 1) if l not in set(chosen)]
    return chosen + extra[:100 - len(chosen)]


def run_threads(tr, func, n_each):
    stopped = threading.Event()
    done = threading.Event()

    def policy(frame, kind):
        if threading.current_thread().name == "stopper":
            stopped.set()
            done.wait(WAIT)
            return "continue"
        return default_policy(frame, kind)

    def stopper():
        tr.request_stop()
        x = 1
        return x

    set_policy(policy)
    tr.begin_threads()
    try:
        st = threading.Thread(target=stopper, name="stopper")
        st.start()
        if not stopped.wait(WAIT):
            raise RuntimeError("%s: the stopper thread did not stop" % tr.name)
        workers = [threading.Thread(target=func, args=(n_each,), name="worker%d" % i) for i in range(3)]
        t0 = now()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        t1 = now()
        done.set()
        st.join(WAIT)
    finally:
        done.set()
        tr.end_threads()
        set_policy(None)
        # 3.12+: threads that ended traced leave the interpreter's instrumentation on until
        # the next change of a trace function; make that change now, untimed.
        floor = sys.modules.get("tracefloor")
        if floor is not None:
            floor.empty()
            floor.off()
    return t1 - t0


def run_stepover(tr, deep, n):
    """Time from the stop on `x = deep(...)` in driver, where the thread steps over, to the
    next stop; checks that the next stop is the line after."""
    if not tr.can_stop:
        return tr.run_timed(deep.driver, (DEPTH, n))
    code = deep.driver.__code__ if hasattr(deep.driver, "__code__") else deep.driver.func_code
    first = code.co_firstlineno + 1
    st = {}

    def policy(frame, kind):
        if frame.f_code is code:
            if "t0" not in st:
                if kind != "line" or frame.f_lineno != first:
                    st["error"] = "first stop at %s %d" % (kind, frame.f_lineno)
                st["t0"] = now()
                return "over"
            if "t1" not in st:
                st["t1"] = now()
                if kind != "line" or frame.f_lineno != first + 1:
                    st["error"] = "step over landed at %s %d" % (kind, frame.f_lineno)
            return "continue"
        return "continue" if "t0" in st else "into"

    set_policy(policy)
    try:
        tr.run_timed(deep.driver, (DEPTH, n), stepping=True)
    finally:
        set_policy(None)
    if "error" in st or "t1" not in st:
        raise RuntimeError("%s: %s" % (tr.name, st.get("error", "no second stop")))
    return st["t1"] - st["t0"]


def child_measure(opts):
    ws = Workspace()
    floor = __import__("tracefloor")
    tracers = []
    unavailable = {}
    for name in opts.tracers:
        tr = make_tracer(name, ws)
        if isinstance(tr, str):
            unavailable[name] = tr
        else:
            tracers.append(tr)
    res = {"version": sys.version.split()[0], "executable": sys.executable, "unavailable": unavailable,
           "breaks": {}, "times": {}, "events": {}, "hits": {}, "eval_ns": {}, "units": {}}
    for tr in tracers:
        res["breaks"][tr.name] = tr.can_break
    if not [t for t in tracers if t.name not in ("untraced", "emptyC")]:
        ws.close()
        return res  # nothing to compare with the baselines here

    mods = ws.modules
    deep = mods["wl_deep"]
    plan = []  # (case, workload name, function, args, breakpoints)
    evals = []  # (workload name, function, file, hot line, condition)
    for wl in WORKLOADS:
        func = mods[wl.module].run
        n = units(wl, opts.size)
        res["units"][wl.name] = n
        res["events"][wl.name] = count_events(floor, func, (n,))
        hot_path = ws.path(wl.hot_module)
        hot_line = line_of(hot_path, wl.hot_text)
        h1, lines = line_hits(func, (1,), hot_path, hot_line)
        h2, _ = line_hits(func, (2,), hot_path, hot_line)
        res["hits"][wl.name] = h1 + (h2 - h1) * (n - 1)
        evals.append((wl.name, func, hot_path, hot_line, wl.cond))
        other = ws.path("wl_other")
        plan.append(("nobp", wl.name, func, (n,), []))
        plan.append(("bp1", wl.name, func, (n,), [(other, OTHER_LINES, None)]))
        plan.append(("bp100", wl.name, func, (n,), [(other, l, None) for l in bp100_lines(lines)]))
        plan.append(("cond", wl.name, func, (n,), [(hot_path, hot_line, wl.cond)]))
        n_each = max(1, n // 3)
        res["events"]["threads-" + wl.name] = [3 * c for c in count_events(floor, func, (n_each,))]
        plan.append(("threads", wl.name, func, n_each, None))
    # The call loop below a frame that holds an exception record (beside "nobp").
    calls_func = mods["wl_calls"].run_holding_record
    n_calls = res["units"]["calls"]
    res["events"]["record-calls"] = count_events(floor, calls_func, (n_calls,))
    plan.append(("record", "calls", calls_func, (n_calls,), []))
    n_deep = max(1, int(round(opts.size * 1e6 / 4)))
    res["units"]["deep"] = n_deep
    res["events"]["deep"] = count_events(floor, deep.driver, (DEPTH, n_deep))
    plan.append(("deep-nobp", "deep", deep.driver, (DEPTH, n_deep), []))
    plan.append(("stepover", "deep", None, n_deep, None))

    times = res["times"]
    eval_loops = {}
    for _ in range(opts.repeat):
        # The condition's evaluation is measured in every round too, as the runs are.
        for wname, func, path, line, cond in evals:
            t_eval, t_empty = eval_cost(func, (1,), path, line, cond, EVAL_COUNT)
            best = eval_loops.get(wname, (t_eval, t_empty))
            eval_loops[wname] = (min(best[0], t_eval), min(best[1], t_empty))
            res["eval_ns"][wname] = (eval_loops[wname][0] - eval_loops[wname][1]) / EVAL_COUNT * 1e9
        for case, wname, func, args, bps in plan:
            for tr in tracers:
                if bps and not tr.can_break:
                    continue
                Unexpected.stops = 0
                gc.collect()
                if case == "threads":
                    t = run_threads(tr, func, args)
                elif case == "stepover":
                    t = run_stepover(tr, deep, args)
                else:
                    if bps:
                        tr.set_breaks(bps)
                    try:
                        t = tr.run_timed(func, args)
                    finally:
                        if bps:
                            tr.clear_breaks()
                if Unexpected.stops:
                    raise RuntimeError("%s stopped %d times in %s/%s" % (tr.name, Unexpected.stops, case, wname))
                key = "%s/%s/%s" % (tr.name, case, wname)
                times[key] = min(times.get(key, t), t)
    ws.close()
    return res


def current_rss_kib():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * resource.getpagesize() // 1024


def child_memory(opts):
    """A million events and ten thousand stops per round: growth of resident size and of the
    interpreter's total reference count (debug interpreters) between rounds."""
    ws = Workspace()
    name = opts.tracers[0]
    tr = make_tracer(name, ws)
    if isinstance(tr, str):
        ws.close()
        return {"unavailable": tr}
    mods = ws.modules
    deep = mods["wl_deep"]
    loops = [w for w in WORKLOADS if w.name == "loops"][0]
    n_events = units(loops, opts.size)
    stops_wanted = max(20, int(round(opts.size * 10000)))
    use_breaks = tr.can_stop and tr.can_break
    step_stops = stops_wanted // 2 if use_breaks else stops_wanted
    code = deep.stepper.__code__ if hasattr(deep.stepper, "__code__") else deep.stepper.func_code
    bphits_path = ws.path("wl_deep")
    with open(bphits_path) as f:
        src = f.read().splitlines()
    bphits_line = src.index("def bphits(m):") + 4  # `s += i` inside bphits, 1-based
    counter = {"stops": 0}

    def stepping_policy(frame, kind):
        if frame.f_code is code:
            counter["stops"] += 1
            counter["in"] = True
            return "over" if counter["stops"] < step_stops else "continue"
        return "continue" if counter.get("in") else "into"

    def break_policy(frame, kind):
        counter["stops"] += 1
        return "continue"

    def one_round():
        tr.run_timed(mods["wl_loops"].run, (n_events,))
        if not tr.can_stop:
            return
        counter["stops"] = 0
        counter.pop("in", None)
        set_policy(stepping_policy)
        try:
            tr.run_timed(deep.stepper, (step_stops,), stepping=True)
        finally:
            set_policy(None)
        if use_breaks:
            set_policy(break_policy)
            tr.set_breaks([(bphits_path, bphits_line, "i >= 0")])
            try:
                tr.run_timed(deep.bphits, (stops_wanted - step_stops,))
            finally:
                tr.clear_breaks()
                set_policy(None)

    total = getattr(sys, "gettotalrefcount", None)
    events = sum(count_events(__import__("tracefloor"), mods["wl_loops"].run, (n_events,)))
    one_round()
    stops = counter["stops"]
    gc.collect()
    rss1 = current_rss_kib()
    refs1 = total() if total else None
    for _ in range(2):
        one_round()
    gc.collect()
    rss2 = current_rss_kib()
    refs2 = total() if total else None
    ws.close()
    return {"peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
            "rss_growth_kib": rss2 - rss1,
            "refs_growth": None if refs1 is None else refs2 - refs1,
            "stops_per_round": stops if tr.can_stop else 0,
            "with_breaks": use_breaks,
            "events_per_round": events}


# ---------------------------------------------------------------------------------------
# The parent: runs the children for each interpreter and prints the tables.

def read_interpreters(build_dir):
    table = []
    path = os.path.join(build_dir, "bench", "interpreters.txt")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.split(None, 1)
                if len(parts) == 2:
                    table.append((parts[0], parts[1].strip()))
    return table


def resolve_pythons(wanted, build_dir):
    known = read_interpreters(build_dir)
    if not wanted:
        exe = os.path.realpath(sys.executable)
        for label, path in known:
            if os.path.realpath(path) == exe:
                return [(label, path)]
        return [("this", sys.executable)]
    out = []
    for w in wanted:
        if w == "all":
            out.extend(known)
            continue
        match = [(l, p) for l, p in known if l == w or p == w]
        out.extend(match or [(w, w)])
    return out


def run_child(python, mode, tracers, opts):
    env = dict(os.environ)
    paths = [os.path.join(opts.build_dir, "python"), os.path.join(opts.build_dir, "bench", "python")]
    env["PYTHONPATH"] = os.pathsep.join(paths + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["PYDEVD_USE_CYTHON"] = "YES"
    env["PYDEVD_USE_FRAME_EVAL"] = "NO"
    env["PYDEVD_DISABLE_FILE_VALIDATION"] = "1"
    # The children's temporary files go to a folder of the run's own, which must be empty
    # once they have ended (see main).
    env["TMPDIR"] = opts.scratch
    cmd = [python, os.path.abspath(__file__), "--child", mode, "--tracers", ",".join(tracers),
           "--build-dir", opts.build_dir, "--size", repr(opts.size), "--repeat", str(opts.repeat)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=env)
    out = proc.communicate()[0].decode("utf-8", "replace")
    for line in out.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    return {"error": "child %s %s exited with %s" % (mode, ",".join(tracers), proc.returncode)}


def fmt_ns(x):
    if x is None:
        return "n/a"
    if abs(x) >= 1000:
        return "%.0f" % x
    return "%.1f" % x


def fmt_ratio(x):
    return "n/a" if x is None else "%.2f" % x


# The baselines, and the cases whose runs differ only by their breakpoints.
BASELINES = ("untraced", "emptyC")
SAME_RUN_CASES = ("nobp", "bp1", "bp100", "cond")


class Report(object):
    """Times of the main child (untraced, empty C, morvantile, bdb) and of pydevd's child,
    which has untraced and empty C runs of its own."""

    def __init__(self, main, pyd):
        self.main = main
        self.pyd = pyd

    def time(self, tracer, case, wname, child=None):
        res = child or (self.pyd if tracer == "pydevd" else self.main)
        if not res or "times" not in res:
            return None
        times = res["times"]
        if tracer in BASELINES and case in SAME_RUN_CASES:
            # These tracers ignore breakpoints: their runs of one workload in every such
            # case are the same run, and the best of them all is their best estimate.
            pooled = [times.get("%s/%s/%s" % (tracer, c, wname)) for c in SAME_RUN_CASES]
            pooled = [t for t in pooled if t is not None]
            return min(pooled) if pooled else None
        return times.get("%s/%s/%s" % (tracer, case, wname))

    def events(self, case, wname):
        key = (case + "-" + wname) if case in ("threads", "record") else wname
        return float(sum(self.main["events"][key]))

    def overhead_ns(self, tracer, case, wname):
        """(traced - untraced) / events, against the untraced run of the same child."""
        t = self.time(tracer, case, wname)
        base_case = "deep-nobp" if case == "stepover" else case
        u = self.time("untraced", base_case, wname, self.pyd if tracer == "pydevd" else self.main)
        if t is None or u is None:
            return None
        return (t - u) / self.events(case, wname) * 1e9


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return None
    return a / b


def print_interpreter(label, python, main, pyd, mem, opts):
    out = []
    w = out.append
    w("")
    w("=" * 100)
    w("%s: Python %s (%s); size %g, best of %d%s" % (label, main.get("version", "?"), python, opts.size, opts.repeat,
                                                      "; a smoke run, whose figures are noise"
                                                      if opts.smoke else ""))
    w("=" * 100)
    if "error" in main:
        w("BENCH ERROR: %s" % main["error"])
        return out
    rep = Report(main, pyd)
    unavailable = dict(main.get("unavailable", {}))
    if pyd is not None:
        unavailable.update(pyd.get("unavailable", {}))
        if "error" in pyd:
            w("BENCH ERROR: pydevd: %s" % pyd["error"])
    for name, why in sorted(unavailable.items()):
        w("  %s: %s" % (name, why))
    if "morvantile" not in unavailable and not main.get("breaks", {}).get("morvantile", False):
        w("  morvantile: no set_break in this build: the breakpoint cases print n/a for it")
        unavailable["morvantile"] = "has no set_break in this build"
    if "error" in (pyd or {}):
        unavailable.setdefault("pydevd", "failed (see BENCH ERROR above)")
    w("")
    w("Events per run (counted once by a counting C trace function):")
    for key in [wl.name for wl in WORKLOADS] + ["deep", "record-calls"]:
        c = main["events"][key]
        w("  %-12s %10d   call %d  line %d  return %d  exception %d" % (key, sum(c), c[0], c[2], c[3], c[1]))
    w("")
    w("ns/ev: (traced - untraced) / events, in nanoseconds.  xC: morvantile's ns/ev over the empty C")
    w("function's.  xMV: that tracer's ns/ev over morvantile's (above 1: morvantile is faster).")
    w("The untraced and empty C runs ignore breakpoints: for the first four cases of a workload, their")
    w("figures are the best of all four cases' runs.")
    w("")
    cols = ["morvantile", "bdb", "pydevd"]
    head = "%-22s %-7s %9s %8s" % ("case", "work", "untr. ms", "emptyC")
    sub = "%-22s %-7s %9s %8s" % ("", "", "", "ns/ev")
    for c in cols:
        head += " | %-17s" % COLUMN_TITLES[c]
        sub += " | %8s %8s" % ("ns/ev", "xC" if c == "morvantile" else "xMV")
    w(head)
    w(sub)
    w("-" * len(head))
    case_titles = [("nobp", "no breakpoints"), ("bp1", "1 bp, line not run"), ("bp100", "100 bps elsewhere"),
                   ("cond", "false cond, hot line"), ("threads", "1 stopped + 3 running"),
                   ("deep-nobp", "depth 50, no bps"), ("stepover", "step over, depth 50"),
                   ("record", "1 record up the stack")]
    figures = {}
    for case, title in case_titles:
        wnames = (["deep"] if case in ("deep-nobp", "stepover") else ["calls"] if case == "record"
                  else [wl.name for wl in WORKLOADS])
        for wname in wnames:
            u = rep.time("untraced", case if case != "stepover" else "deep-nobp", wname)
            c_ns = rep.overhead_ns("emptyC", case if case != "stepover" else "deep-nobp", wname)
            line = "%-22s %-7s %9s %8s" % (title, wname, "n/a" if u is None else "%.1f" % (u * 1e3), fmt_ns(c_ns))
            mv = rep.overhead_ns("morvantile", case, wname)
            figures[(case, wname)] = {"mv": mv, "c": c_ns}
            for col in cols:
                ns = rep.overhead_ns(col, case, wname)
                if col == "morvantile":
                    r = ratio(ns, c_ns)
                else:
                    r = ratio(ns, mv)
                figures[(case, wname)][col] = ns
                figures[(case, wname)]["r_" + col] = r
                line += " | %8s %8s" % (fmt_ns(ns), fmt_ratio(r))
            w(line)
    w("")
    w("False condition on a hot line: its cost per hit, (cond - 1 bp on a line not run) / hits, beside")
    w("evaluating its compiled code in the frame (locals made, code evaluated; the best evaluating loop of every")
    w("round less the best empty loop), in ns:")
    w("  %-7s %10s %10s %12s %12s %12s %8s" % ("work", "hits", "eval ns", "morvantile", "bdb", "pydevd", "mv/eval"))
    for wl in WORKLOADS:
        hits = float(main["hits"][wl.name])
        ev = main["eval_ns"][wl.name]
        cells = []
        for col in ["morvantile", "bdb", "pydevd"]:
            src_t = rep.time(col, "cond", wl.name)
            base = rep.time(col, "bp1", wl.name)
            cells.append(None if src_t is None or base is None or hits <= 0 else (src_t - base) / hits * 1e9)
        figures[("condhit", wl.name)] = {"mv": cells[0], "eval": ev}
        w("  %-7s %10d %10.1f %12s %12s %12s %8s" % (wl.name, hits, ev, fmt_ns(cells[0]), fmt_ns(cells[1]),
                                                   fmt_ns(cells[2]), fmt_ratio(ratio(cells[0], ev))))
    w("")
    w("Memory: a round is %d events (loops) and %d stops (stepping%s); growth over two rounds after one" % (
        mem.get("morvantile", {}).get("events_per_round", 0), mem.get("morvantile", {}).get("stops_per_round", 0),
        ", conditional breakpoint" if mem.get("morvantile", {}).get("with_breaks") else ""))
    w("warm-up round.  Peak RSS is the child's own peak.")
    w("  %-20s %12s %16s %16s %8s" % ("tracer", "peak RSS KiB", "RSS growth KiB", "refcount growth", "stops"))
    for name in ["untraced", "morvantile", "bdb", "pydevd"] + sorted((k for k in mem if " " in k), reverse=True):
        m = mem.get(name)
        if m is None:
            continue
        if "unavailable" in m:
            w("  %-20s %s" % (name, m["unavailable"]))
            continue
        if "error" in m:
            w("  %-20s BENCH ERROR: %s" % (name, m["error"]))
            continue
        refs = m["refs_growth"]
        w("  %-20s %12d %16d %16s %8d" % (name, m["peak_kib"], m["rss_growth_kib"],
                                         "n/a (release)" if refs is None else str(refs), m["stops_per_round"]))
    w("")
    if opts.smoke:
        out.append("Targets: not judged in a smoke run (its runs are too short for its figures to mean anything).")
    elif opts.size < JUDGE_MIN_SIZE or opts.repeat < JUDGE_MIN_REPEAT:
        out.append("Targets: not judged: runs of size %g, best of %d, are too short to judge (at least size %g, "
                   "best of %d)." % (opts.size, opts.repeat, JUDGE_MIN_SIZE, JUDGE_MIN_REPEAT))
    else:
        out.extend(targets(label, figures, mem, unavailable))
    return out


# The smallest run whose figures the targets are judged on (the defaults are --size 1 --repeat 5).
JUDGE_MIN_SIZE = 0.25
JUDGE_MIN_REPEAT = 3


def targets(label, figures, mem, unavailable):
    out = ["Targets (set for Debian's python3.11%s):" % ("" if label == "sys3.11" else "; shown here for comparison")]
    wnames = [wl.name for wl in WORKLOADS]

    def why_missing():
        """What a figure that is missing lacks: the tracers that could not run here."""
        names = [n for n in ("morvantile",) if n in unavailable]
        if names:
            return "; ".join("%s %s" % (n, unavailable[n]) for n in names)
        return "a figure is missing (see BENCH ERROR above)"

    def line(title, pairs, ok):
        vals = [v for _, v in pairs]
        shown = "  ".join("%s %s" % (n, fmt_ratio(v)) for n, v in pairs)
        if any(v is None for v in vals):
            out.append("  [not judged] %-44s %s (%s)" % (title, shown, why_missing()))
            return
        out.append("  [%s] %-44s %s" % ("met    " if all(ok(v) for v in vals) else "NOT MET", title, shown))

    def over_c(case, names):
        return [(n, ratio(figures[(case, n)]["mv"], figures[(case, n)]["c"])) for n in names]

    line("no bps: (mv-untr)/(emptyC-untr) <= 1.3", over_c("nobp", wnames) + over_c("deep-nobp", ["deep"]),
         lambda v: v <= 1.3)
    line("1 bp on a line not run: same ratio <= 1.3", over_c("bp1", wnames), lambda v: v <= 1.3)
    record = [("calls", ratio(figures[("record", "calls")]["mv"], figures[("nobp", "calls")]["mv"]))]
    line("1 record up the stack / none, ns/ev <= 1.1", record, lambda v: v <= 1.1)
    line("100 bps elsewhere: same ratio <= 1.3", over_c("bp100", wnames), lambda v: v <= 1.3)
    step = [("deep", ratio(figures[("stepover", "deep")]["mv"], figures[("deep-nobp", "deep")]["mv"]))]
    line("step over / no bps, per event <= 1.3", step, lambda v: v <= 1.3)
    cond = [(n, ratio(figures[("condhit", n)]["mv"], figures[("condhit", n)]["eval"])) for n in wnames]
    evals = [figures[("condhit", n)]["eval"] for n in wnames]
    if all(v is not None for v in evals) and any(v <= 0 for v in evals):
        out.append("  [not judged] %-44s %s (the evaluation measured no time: a noisy run)" % (
            "false cond per hit / eval of its code <= 1.5",
            "  ".join("%s %s" % (n, fmt_ratio(v)) for n, v in cond)))
    else:
        line("false cond per hit / eval of its code <= 1.5", cond, lambda v: v <= 1.5)
    keys = sorted(k for k in figures if k[0] != "condhit")

    def versus(col, title, ok):
        present = [("%s/%s" % k, figures[k].get("r_" + col)) for k in keys]
        present = [(n, v) for n, v in present if v is not None]
        if not present:
            out.append("  [not judged] %s: %s" % (title, unavailable.get(col, "no figures for %s here" % col)))
            return
        failing = [(n, v) for n, v in present if not ok(v)]
        out.append("  [%s] %-46s held in %d of %d cases%s" % (
            "NOT MET" if failing else "met    ", title, len(present) - len(failing), len(present),
            "; not in:" if failing else ""))
        for i in range(0, len(failing), 4):
            out.append("            " + "  ".join("%s %s" % (n, fmt_ratio(v)) for n, v in failing[i:i + 4]))

    versus("pydevd", "faster than pydevd's Cython tracer (xMV > 1)", lambda v: v > 1.0)
    versus("bdb", "at least 10x faster than bdb (xMV >= 10)", lambda v: v >= 10.0)
    rows = [(k, m) for k, m in sorted(mem.items()) if k.startswith("morvantile") and "rss_growth_kib" in m]
    if rows:
        def refs(k, m):
            """Reference count growth beyond the untraced run's on the same interpreter."""
            if m["refs_growth"] is None:
                return None
            control = mem.get("untraced" + k[len("morvantile"):], {}).get("refs_growth") or 0
            return m["refs_growth"] - control

        ok = all(m["rss_growth_kib"] <= 256 and (refs(k, m) is None or abs(refs(k, m)) <= 16) for k, m in rows)
        out.append("  [%s] %s" % ("met    " if ok else "NOT MET",
                                  "no growth over the rounds (RSS <= 256 KiB, refcount beyond untraced's <= 16):"))
        for k, m in rows:
            r = refs(k, m)
            out.append("            %s: RSS %+d KiB, refcount %s" % (k, m["rss_growth_kib"], "n/a (release)" if r is None else "%+d" % r))
    return out


class Options(object):
    pass


def parse_args(argv):
    opts = Options()
    opts.pythons = []
    opts.build_dir = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
    opts.size = 1.0
    opts.repeat = 5
    opts.child = None
    opts.tracers = []
    opts.smoke = False
    it = iter(argv)
    for arg in it:
        if arg == "--python":
            opts.pythons.append(next(it))
        elif arg == "--build-dir":
            opts.build_dir = os.path.abspath(next(it))
        elif arg == "--size":
            opts.size = float(next(it))
        elif arg == "--repeat":
            opts.repeat = int(next(it))
        elif arg == "--child":
            opts.child = next(it)
        elif arg == "--tracers":
            opts.tracers = [t for t in next(it).split(",") if t]
        elif arg == "--smoke":
            opts.smoke = True
        elif arg in ("-h", "--help"):
            print(__doc__)
            print("Options: --python LABEL|PATH|all (repeatable; default: this interpreter), --build-dir DIR\n"
                  "(default $BUILD_DIR or build/), --size F (about F million events a run; default 1),\n"
                  "--repeat N (best of N; default 5), --smoke (tiny size, one repeat: checks that it runs;\n"
                  "its figures are noise, and no targets are judged).")
            sys.exit(0)
        else:
            sys.exit("tracecost: unknown argument %s" % arg)
    if opts.smoke:
        opts.size, opts.repeat = 0.002, 1
    return opts


def main(argv):
    opts = parse_args(argv)
    if opts.child:
        sys.path[:0] = [os.path.join(opts.build_dir, "python"), os.path.join(opts.build_dir, "bench", "python")]
        try:
            if opts.child == "measure":
                res = child_measure(opts)
            else:
                res = child_memory(opts)
        except Exception as e:
            import traceback
            traceback.print_exc()
            res = {"error": "%s: %s" % (type(e).__name__, e)}
        sys.stdout.write("RESULT " + json.dumps(res) + "\n")
        sys.stdout.flush()
        os._exit(0)  # tracers' own threads (pydevd's) must not hold the exit
    known = read_interpreters(opts.build_dir)
    opts.scratch = tempfile.mkdtemp(prefix="tracecost-run-")
    for label, python in resolve_pythons(opts.pythons, opts.build_dir):
        main_res = run_child(python, "measure", ["untraced", "emptyC", "morvantile", "bdb"], opts)
        pyd_res = run_child(python, "measure", ["untraced", "emptyC", "pydevd"], opts)
        mem = {}
        for name in ["untraced", "morvantile", "bdb", "pydevd"]:
            mem[name] = run_child(python, "memory", [name], opts)
        # The reference count is only kept by a debug interpreter: use its sibling when built.
        debug = dict(known).get(label + "d") if not label.endswith("d") else None
        if debug:
            for name in ["untraced", "morvantile"]:
                mem["%s %sd" % (name, label)] = run_child(debug, "memory", [name], opts)
        for line in print_interpreter(label, python, main_res, pyd_res, mem, opts):
            print(line)
        sys.stdout.flush()
    # Every run's files are removed by the run: a run that left some would leave them in the
    # machine's temporary folder at every benchmark and every test run.
    left = sorted(os.listdir(opts.scratch))
    shutil.rmtree(opts.scratch, True)
    if left:
        print("BENCH ERROR: the runs left %s in the temporary folder" % ", ".join(left))
    print("")
    print("end of tracecost")


if __name__ == "__main__":
    main(sys.argv[1:])
