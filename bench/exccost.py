#!/usr/bin/env python
"""exccost: what an exception costs as it unwinds the stack, side by side.

Programs in the shape of a backtracking parser: a rule recurses D levels deep, finds no
alternative there and raises; the top catches the exception and tries again. In the
straight shape each level only recurses; in the backtracking shape each level first tries
an alternative that fails at once (its exception caught in the level's frame, which keeps it
in a record while it runs on), then recurses. Every run unwinds the same number of frames
(D times the tries), for D = 50, 200 and 800. It runs untraced, under an empty C trace
function (the helper module `tracefloor`), under morvantile in exception modes 0 (never) and
2 (unhandled) without breakpoints, and under the standard library's bdb with a breakpoint that
is never hit (in the program's own file, so that bdb traces its frames), and prints the cost
per unwound frame of each. Each interpreter asked for runs its own child process; nothing
here ever fails on a slow machine.

    exccost.py [--python LABEL|PATH|all]... [--build-dir DIR] [--size F] [--repeat N] [--smoke]

Runs under Python 2.7 and 3.x alike.
"""
from __future__ import division, print_function

import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tracecost  # noqa: E402 (the interpreters' list and the figures' format)

now = tracecost.now
DEFAULT_IMPORT = __import__

DEPTHS = (50, 200, 800)
# (name, the program's parse function, title)
SHAPES = (("straight", "parse", "straight: each level recurses"),
          ("backtracking", "parse_backtracking", "backtracking: each level's first alternative fails at once, "
                                                 "its frame keeps the record"))
FRAMES_PER_SIZE = 200000  # frames unwound by one run of size 1
TRACERS = ("untraced", "emptyC", "mode0", "mode2", "bdb")
TITLES = {"untraced": "untraced", "emptyC": "empty C", "mode0": "mv mode 0", "mode2": "mv mode 2", "bdb": "bdb"}
# The interpreters the targets are set for; the others show them for comparison.
JUDGED = ("sys3.11", "py3.13")
JUDGE_MIN_SIZE = 0.25
JUDGE_MIN_REPEAT = 3

PARSER_SRC = """
try:
    R = xrange
except NameError:
    R = range


class NoMatch(Exception):
    pass


def rule(tokens, pos, depth):
    if depth == 0:
        raise NoMatch(pos)
    token = tokens[pos]
    return rule(tokens, pos + 1, depth - 1)


def parse(tokens, depth, tries):
    backtracked = 0
    for i in R(tries):
        try:
            rule(tokens, 0, depth)
        except NoMatch:
            backtracked += 1
    return backtracked


def first_alternative(tokens, pos):
    raise NoMatch(pos)


def backtracking_rule(tokens, pos, depth):
    if depth == 0:
        raise NoMatch(pos)
    try:
        return first_alternative(tokens, pos)
    except NoMatch:
        pass
    token = tokens[pos]
    return backtracking_rule(tokens, pos + 1, depth - 1)


def parse_backtracking(tokens, depth, tries):
    backtracked = 0
    for i in R(tries):
        try:
            backtracking_rule(tokens, 0, depth)
        except NoMatch:
            backtracked += 1
    return backtracked


def never_called():
    return 0
"""


class Workspace(object):
    def __init__(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="exccost-"))
        self.path = os.path.join(self.dir, "wl_parser.py")
        with open(self.path, "w") as f:
            f.write(PARSER_SRC)
        sys.path.insert(0, self.dir)
        self.module = __import__("wl_parser")
        lines = PARSER_SRC.splitlines()
        # The line of never_called's return: bdb's breakpoint, in the file it traces.
        self.never_line = lines.index("def never_called():") + 2

    def close(self):
        shutil.rmtree(self.dir, True)


class Stops(object):
    count = 0


class Untraced(object):
    name = "untraced"

    def run_timed(self, func, args):
        t0 = now()
        func(*args)
        return now() - t0


class EmptyC(Untraced):
    name = "emptyC"

    def __init__(self, floor):
        self.floor = floor

    def run_timed(self, func, args):
        self.floor.empty()
        try:
            t0 = now()
            func(*args)
            t1 = now()
        finally:
            self.floor.off()
        return t1 - t0


class Morvantile(Untraced):
    """The module as a debug server sets it up: init, ignored handlers for the frames that
    run the program (as mvdb gives them), start_trace and continue; stop callbacks only
    count."""

    def __init__(self, mod, mode):
        self.mod = mod
        self.mode = mode
        self.name = "mode%d" % mode

        def stop(*args):
            Stops.count += 1
            mod.continue_run()

        def nothing(*args):
            pass

        if not getattr(mod, "_exccost_init", False):
            mod.init(0.0, 0, nothing, nothing, stop, stop, stop, nothing, None, DEFAULT_IMPORT, None, {})
            mod._exccost_init = True

    def run_timed(self, func, args):
        ignored = {}
        frame = sys._getframe()
        while frame is not None:
            ignored[frame] = 1
            frame = frame.f_back
        del frame
        self.mod.set_exception_mode(self.mode)
        self.mod.set_ignored_exception_handlers(ignored)
        self.mod.start_trace()
        self.mod.continue_run()
        try:
            t0 = now()
            func(*args)
            t1 = now()
        finally:
            self.mod.stop_trace()
            self.mod.set_ignored_exception_handlers(None)
        return t1 - t0


class BdbTracer(Untraced):
    name = "bdb"

    def __init__(self, path, line):
        import bdb

        class BenchBdb(bdb.Bdb):
            def user_call(self, frame, args):
                pass

            def user_line(self, frame):
                Stops.count += 1
                self.set_continue()

            def user_return(self, frame, value):
                Stops.count += 1
                self.set_continue()

            def user_exception(self, frame, exc_info):
                Stops.count += 1
                self.set_continue()

        self.dbg = BenchBdb()
        err = self.dbg.set_break(path, line)
        if err:
            raise RuntimeError("bdb: %s" % err)

    def run_timed(self, func, args):
        dbg = self.dbg
        frame = sys._getframe()
        dbg.reset()
        dbg.botframe = frame
        dbg._set_stopinfo(frame, None, -1)  # continue, as set_continue leaves it with a breakpoint
        sys.settrace(dbg.trace_dispatch)
        try:
            t0 = now()
            func(*args)
            t1 = now()
        finally:
            sys.settrace(None)
        return t1 - t0


def make_tracer(name, ws):
    """The tracer object, or a string saying why it cannot run here."""
    try:
        if name == "untraced":
            return Untraced()
        if name == "emptyC":
            return EmptyC(__import__("tracefloor"))
        if name in ("mode0", "mode2"):
            return Morvantile(__import__("morvantile%d%dcyg" % sys.version_info[:2]), int(name[-1]))
        if name == "bdb":
            return BdbTracer(ws.path, ws.never_line)
    except ImportError as e:
        return "n/a: %s" % e
    raise ValueError(name)


def child_measure(opts):
    ws = Workspace()
    # Room for the deepest rule under every tracer alike.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 3 * max(DEPTHS)))
    tracers, unavailable = [], {}
    for name in TRACERS:
        tr = make_tracer(name, ws)
        if isinstance(tr, str):
            unavailable[name] = tr
        else:
            tracers.append(tr)
    frames = max(max(DEPTHS), int(round(opts.size * FRAMES_PER_SIZE)))
    tokens = list(range(max(DEPTHS) + 1))
    res = {"version": sys.version.split()[0], "unavailable": unavailable, "times": {}, "frames": {}}
    plan = []
    for depth in DEPTHS:
        tries = frames // depth
        res["frames"][str(depth)] = tries * depth
        for shape, func, _ in SHAPES:
            plan.append((shape, getattr(ws.module, func), depth, tries))
    try:
        for _ in range(opts.repeat):
            for shape, parse, depth, tries in plan:
                for tr in tracers:
                    Stops.count = 0
                    gc.collect()
                    t = tr.run_timed(parse, (tokens, depth, tries))
                    if Stops.count:
                        raise RuntimeError("%s stopped %d times at depth %d (%s)" % (tr.name, Stops.count, depth, shape))
                    key = "%s/%s/%d" % (shape, tr.name, depth)
                    res["times"][key] = min(res["times"].get(key, t), t)
    finally:
        ws.close()
    return res


def run_child(python, opts):
    env = dict(os.environ)
    paths = [os.path.join(opts.build_dir, "python"), os.path.join(opts.build_dir, "bench", "python")]
    env["PYTHONPATH"] = os.pathsep.join(paths + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["TMPDIR"] = opts.scratch
    cmd = [python, os.path.abspath(__file__), "--child", "--build-dir", opts.build_dir, "--size", repr(opts.size),
           "--repeat", str(opts.repeat)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=env)
    out = proc.communicate()[0].decode("utf-8", "replace")
    for line in out.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    return {"error": "child exited with %s" % proc.returncode}


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return None
    return a / b


def print_interpreter(label, python, res, opts):
    fmt_ns, fmt_ratio = tracecost.fmt_ns, tracecost.fmt_ratio
    out = []
    w = out.append
    w("")
    w("=" * 92)
    w("%s: Python %s (%s); %d frames unwound a run, best of %d%s" % (
        label, res.get("version", "?"), python, int(round(opts.size * FRAMES_PER_SIZE)), opts.repeat,
        "; a smoke run, whose figures are noise" if opts.smoke else ""))
    w("=" * 92)
    if "error" in res:
        w("BENCH ERROR: %s" % res["error"])
        return out
    unavailable = res.get("unavailable", {})
    for name, why in sorted(unavailable.items()):
        w("  %s: %s" % (TITLES[name], why))
    times = res["times"]
    judged = not opts.smoke and opts.size >= JUDGE_MIN_SIZE and opts.repeat >= JUDGE_MIN_REPEAT
    w("")
    w("ns per unwound frame: a run's time over the frames it unwinds (straight: each frame its call,")
    w("two lines, its exception and its return; backtracking: besides, the call, exception and return")
    w("of its first alternative and three lines).  cost: that less the untraced run's.")
    verdicts = []
    for shape, _, title in SHAPES:
        out.extend(print_shape(shape, title, res, times, label, judged, verdicts))
    w("")
    if opts.smoke:
        w("Targets: not judged in a smoke run (its runs are too short for its figures to mean anything).")
    elif not judged:
        w("Targets: not judged: runs of size %g, best of %d, are too short to judge (at least size %g, best of %d)."
          % (opts.size, opts.repeat, JUDGE_MIN_SIZE, JUDGE_MIN_REPEAT))
    else:
        w("Targets (set for %s%s):" % (" and ".join(JUDGED), "" if label in JUDGED else "; shown here for comparison"))
        out.extend(verdicts)
    return out


def print_shape(shape, title, res, times, label, judged, verdicts):
    fmt_ns, fmt_ratio = tracecost.fmt_ns, tracecost.fmt_ratio
    out = []
    w = out.append

    def per_frame(name, depth):
        t = times.get("%s/%s/%d" % (shape, name, depth))
        return None if t is None else t / res["frames"][str(depth)] * 1e9

    def cost(name, depth):
        t, u = per_frame(name, depth), per_frame("untraced", depth)
        return None if t is None or u is None else t - u

    w("")
    w("-- %s" % title)
    head = "%5s %9s" % ("D", "untraced")
    for name in TRACERS[1:]:
        head += " | %-17s" % TITLES[name]
    w(head)
    sub = "%5s %9s" % ("", "ns")
    for name in TRACERS[1:]:
        sub += " | %8s %8s" % ("ns", "cost")
    w(sub)
    w("-" * len(head))
    for depth in DEPTHS:
        line = "%5d %9s" % (depth, fmt_ns(per_frame("untraced", depth)))
        for name in TRACERS[1:]:
            line += " | %8s %8s" % (fmt_ns(per_frame(name, depth)), fmt_ns(cost(name, depth)))
        w(line)
    w("")
    w("Ratios of costs:")
    w("%5s %12s %12s %12s %12s" % ("D", "mode0/D=50", "mode2/D=50", "mode2/mode0", "bdb/mode2"))
    for depth in DEPTHS:
        w("%5d %12s %12s %12s %12s" % (
            depth, fmt_ratio(ratio(cost("mode0", depth), cost("mode0", DEPTHS[0]))),
            fmt_ratio(ratio(cost("mode2", depth), cost("mode2", DEPTHS[0]))),
            fmt_ratio(ratio(cost("mode2", depth), cost("mode0", depth))),
            fmt_ratio(ratio(cost("bdb", depth), cost("mode2", depth)))))
    if not judged:
        return out
    deepest, shallowest = DEPTHS[-1], DEPTHS[0]

    def line(title, pairs, ok):
        title = "%s, %s" % (shape, title)
        shown = "  ".join("%s %s" % (n, fmt_ratio(v)) for n, v in pairs)
        if any(v is None for _, v in pairs):
            verdicts.append("  [not judged] %-58s %s (a figure is missing)" % (title, shown))
        else:
            verdicts.append("  [%s] %-58s %s" % ("met    " if all(ok(v) for _, v in pairs) else "NOT MET", title, shown))

    for mode in ("mode0", "mode2"):
        line("%s: cost at D=%d / at D=%d <= 1.3" % (mode, deepest, shallowest),
             [("D=%d" % deepest, ratio(cost(mode, deepest), cost(mode, shallowest)))], lambda v: v <= 1.3)
    line("mode 2 / mode 0 <= 2 at every D",
         [("D=%d" % d, ratio(cost("mode2", d), cost("mode0", d))) for d in DEPTHS], lambda v: v <= 2.0)
    line("bdb / mode 2 >= 2 at every D",
         [("D=%d" % d, ratio(cost("bdb", d), cost("mode2", d))) for d in DEPTHS], lambda v: v >= 2.0)
    return out


class Options(object):
    pass


def parse_args(argv):
    opts = Options()
    opts.pythons = []
    opts.build_dir = os.environ.get("BUILD_DIR", os.path.join(tracecost.ROOT, "build"))
    opts.size = 1.0
    opts.repeat = 5
    opts.child = False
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
            opts.child = True
        elif arg == "--smoke":
            opts.smoke = True
        elif arg in ("-h", "--help"):
            print(__doc__)
            print("Options: --python LABEL|PATH|all (repeatable; default: this interpreter), --build-dir DIR\n"
                  "(default $BUILD_DIR or build/), --size F (F times %d frames unwound a run; default 1),\n"
                  "--repeat N (best of N; default 5), --smoke (tiny size, one repeat: checks that it runs;\n"
                  "its figures are noise, and no targets are judged)." % FRAMES_PER_SIZE)
            sys.exit(0)
        else:
            sys.exit("exccost: unknown argument %s" % arg)
    if opts.smoke:
        opts.size, opts.repeat = 0.01, 1
    return opts


def main(argv):
    opts = parse_args(argv)
    if opts.child:
        sys.path[:0] = [os.path.join(opts.build_dir, "python"), os.path.join(opts.build_dir, "bench", "python")]
        try:
            res = child_measure(opts)
        except Exception as e:
            import traceback
            traceback.print_exc()
            res = {"error": "%s: %s" % (type(e).__name__, e)}
        sys.stdout.write("RESULT " + json.dumps(res) + "\n")
        sys.stdout.flush()
        os._exit(0)
    opts.scratch = tempfile.mkdtemp(prefix="exccost-run-")
    for label, python in tracecost.resolve_pythons(opts.pythons, opts.build_dir):
        for line in print_interpreter(label, python, run_child(python, opts), opts):
            print(line)
        sys.stdout.flush()
    left = sorted(os.listdir(opts.scratch))
    shutil.rmtree(opts.scratch, True)
    if left:
        print("BENCH ERROR: the runs left %s in the temporary folder" % ", ".join(left))
    print("")
    print("end of exccost")


if __name__ == "__main__":
    main(sys.argv[1:])
