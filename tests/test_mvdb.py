"""The terminal debugger over the module (python -m mvdb): whole sessions driven by command
lists and compared to their transcripts, the command line's errors, and one interactive
session typed into a pseudo-terminal."""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from support import tracer

TESTS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(TESTS)
MODULE_DIR = os.environ.get("MORVANTILE_MODULE_DIR") or os.path.dirname(os.path.abspath(tracer.__file__))

HAS_BREAKS = hasattr(tracer, "set_break")
HAS_EXCEPTIONS = hasattr(tracer, "set_exception_mode")
HAS_IMPORTS = hasattr(tracer, "get_new_imports")

block = textwrap.dedent

PROGRAMS = {
    # Stepping, frames, expressions and the ways a program ends. Line numbers matter.
    "prog.py": """\
        import sys


        def inner(x):
            y = x + 1
            return y


        def outer(x):
            a = inner(x)
            b = inner(a)
            return a + b


        def finish(how):
            try:
                if how == "raise":
                    raise KeyError("no such key")
                sys.exit(int(how))
            finally:
                print("finally ran")


        print("total %d" % outer(1))
        if len(sys.argv) > 1:
            finish(sys.argv[1])
        print("the end")
        """,
    # An object whose repr raises.
    "odd.py": """\
        class Odd(object):
            def __repr__(self):
                raise RuntimeError("no repr")


        def make():
            return Odd()


        odd = make()
        print("made")
        """,
    # Two threads in a known place: once the main thread is past its cond.wait(), the
    # helper waits in its own cond.wait().
    "threads.py": """\
        import threading


        def worker(cond):
            tag = "inner"
            with cond:
                cond.notify()
                cond.wait()


        def main():
            cond = threading.Condition()
            thread = threading.Thread(target=worker, args=(cond,), name="helper")
            with cond:
                thread.start()
                cond.wait()
                cond.notify()
            thread.join()
            return "done"


        print(main())
        """,
    # Breakpoints in a second module, set before it is imported.
    "loops.py": """\
        import counting

        first = counting.count([1, 2, 3])
        second = counting.count([4, 5])
        print("counted %d and %d" % (first, second))
        """,
    "counting.py": """\
        # Comment line.
        def count(items):
            n = 0
            for item in items:
                n += 1

            return n
        """,
    # A thread that ends with an exception.
    "thread_raising.py": """\
        import threading


        def work():
            value = 1
            raise KeyError("in the worker")


        thread = threading.Thread(target=work, name="w")
        thread.start()
        thread.join()
        print("main goes on")
        """,
    # KeyError caught where it is raised, by name and by a bare except clause.
    "named.py": """\
        def by_name(key):
            try:
                raise KeyError(key)
            except KeyError:
                return "by name"


        def bare(key):
            try:
                raise KeyError(key)
            except:
                return "bare"


        print("%s, %s" % (by_name("a"), bare("b")))
        """,
    # Loops that run until told to stop, in the main thread and in another one.
    "spin_main.py": """\
        limit = [None]
        n = 0
        print("spinning")
        while limit[0] is None or n < limit[0]:
            n += 1
        print("spun %d times" % n)
        """,
    "spin_thread.py": """\
        import sys
        import threading

        limit = [None]
        main = threading.current_thread().ident


        def spin():
            n = 0
            print("spinning")
            while limit[0] is None or n < limit[0]:
                n += 1
            return n


        def main_joins():
            frame = sys._current_frames().get(main)
            while frame is not None and frame.f_code.co_name != "join":
                frame = frame.f_back
            return frame is not None


        def worker(results):
            # Once the main thread is in join(), this is the only thread that runs the
            # program's code.
            while not main_joins():
                pass
            results.append(spin())


        results = []
        thread = threading.Thread(target=worker, args=(results,), name="spinner")
        thread.start()
        thread.join()
        print("spun %d times" % results[0])
        """,
    # A thread made and started from a function: the threading module's code runs in
    # between the program's lines.
    "spawn.py": """\
        import threading


        def work():
            return "worked"


        def main():
            thread = threading.Thread(target=work, name="w")
            thread.start()
            thread.join()


        main()
        """,
    # A thread whose run() calls the threading module's, which calls the target.
    "subclass.py": """\
        import threading


        def work(n):
            total = n * 2
            return total


        class Worker(threading.Thread):
            def run(self):
                self.began = True
                threading.Thread.run(self)
                self.ended = True


        worker = Worker(target=work, args=(21,), name="w")
        worker.start()
        worker.join()
        print("joined")
        """,
    # A thread that goes on once the main script has ended and the main thread waits
    # for it (in the threading module's code).
    "outlives.py": """\
        import sys
        import threading
        import time

        THREADING_FILE = threading.current_thread.__code__.co_filename
        main_ident = threading.current_thread().ident
        begun = []


        def work():
            while not begun:
                time.sleep(0.01)
            while sys._current_frames()[main_ident].f_code.co_filename != THREADING_FILE:
                time.sleep(0.01)
            return "worked"


        threading.Thread(target=work, name="w").start()
        begun.append(1)
        """,
    # Threads whose target is library code, which calls the program's function.
    "pooled.py": """\
        from multiprocessing.dummy import Pool


        def square(n):
            return n * n


        pool = Pool(1)
        print(pool.map(square, [3]))
        pool.close()
        pool.join()
        """,
    # A thread that waits where no Python code runs: the main thread or another one (while
    # the main thread waits for it in join()), in a long sleep, or in a call that returns
    # once the test writes to the gate: a read of that named pipe, a wait for a child
    # process that reads it (and ignores SIGINT), a read of a Unix socket connected to the
    # gate, where the test listens.
    "waiting.py": """\
        import os
        import socket
        import subprocess
        import sys
        import threading
        import time


        def wait(how, gate):
            if how in ("read", "waitpid"):
                fd = os.open(gate, os.O_RDWR)
            if how == "waitpid":
                child = subprocess.Popen(["sh", "-c", "trap '' INT; echo; head -c 1 >/dev/null"],
                                         stdin=fd, stdout=subprocess.PIPE)
                child.stdout.readline()  # SIGINT is ignored from now on
            elif how == "recv":
                sock = socket.socket(socket.AF_UNIX)
                sock.connect(gate)
            print("waiting")
            if how == "sleep":
                data = time.sleep(600)
            elif how == "read":
                data = os.read(fd, 1)
            elif how == "waitpid":
                data = os.waitpid(child.pid, 0)[1]
            else:
                data = sock.recv(1)
            return data


        results = []
        if sys.argv[1] == "main":
            results.append(wait(sys.argv[2], sys.argv[3]))
        else:
            thread = threading.Thread(target=lambda: results.append(wait(sys.argv[2], sys.argv[3])),
                                      name="waiter")
            thread.start()
            thread.join()
        print("woke with %r" % (results[0],))
        """,
    # Recursions as deep as the program can go: a probe finds how deep that is, a descent
    # goes there and back. First through calls of Python functions, then through repr(),
    # the interpreter's C code, which 3.12 and later count apart. None of them compares,
    # which counts as a call on some versions.
    "deep.py": """\
        import sys


        def probe(n):
            try:
                return probe(n + 1)
            except RuntimeError:  # RecursionError from 3.5 on
                return n


        def down(n):
            if n:
                return down(n - 1)
            return "bottom"


        class Probe(object):
            def __init__(self, n):
                self.n = n

            def __repr__(self):
                try:
                    return repr(Probe(self.n + 1))
                except RuntimeError:
                    return str(self.n)


        class Down(object):
            def __init__(self, n):
                self.n = n

            def __repr__(self):
                if self.n:
                    return repr(Down(self.n - 1))
                return "bottom of repr"


        print(down(probe(1) - 1))
        print(repr(Down(int(repr(Probe(1))) - 1)))
        print("limit %d" % sys.getrecursionlimit())
        """,
    # A thread that goes as deep as it can and loops there; the main thread says so once it
    # is there, and waits for it. The say and the wait share a line: once the main thread
    # has said it, it runs none of the program's lines.
    "deep_thread.py": """\
        import threading

        bottom = [False]
        limit = [None]


        def probe(n):
            try:
                return probe(n + 1)
            except RuntimeError:  # RecursionError from 3.5 on
                return n


        def down(n):
            if n:
                return down(n - 1)
            bottom[0] = True
            while limit[0] is None:
                pass
            return n


        thread = threading.Thread(target=lambda: down(probe(1) - 1), name="deep")
        thread.start()
        while not bottom[0]:
            pass
        print("spinning"); thread.join()
        print("done")
        """,
    # A child process that waits for a signal; the parent waits for the child to end.
    "forking.py": """\
        import os
        import signal

        pid = os.fork()
        if pid == 0:
            try:
                print("the child waits")
                signal.pause()
                os._exit(0)
            except KeyboardInterrupt:
                os._exit(3)
        status = os.waitpid(pid, 0)[1]
        print("the child ended with status %d" % (status >> 8))
        """,
    # Output that its reader takes until the program waits for a line of input, and then
    # no more. With an argument the program writes to its output once more.
    "piped.py": """\
        import sys

        sys.stdout.write("ready\\n")
        sys.stdout.flush()
        sys.stdin.readline()
        sys.stderr.write("went on\\n")
        if len(sys.argv) > 1:
            sys.stdout.write("more\\n")
            sys.stdout.flush()
        sys.stderr.write("ended\\n")
        """,
    # One exception caught, then one that nothing catches.
    # An uncaught exception raised while another is handled; on 2.7 the KeyError's event
    # carries the bare key.
    "chained.py": """\
        def lookup(table, key):
            return table[key] * 2


        def main():
            table = {"a": 1}
            total = lookup(table, "a") + lookup(table, "b")
            return total


        try:
            main()
        except KeyError:
            raise ValueError("while looking up")
        """,
    "raising.py": """\
        def fail(kind):
            raise kind("from fail")


        def handled():
            try:
                fail(KeyError)
            except KeyError:
                return "caught"


        print(handled())
        fail(ValueError)
        """,
    # A raise that the program's own context manager suppresses, at every turn of a loop:
    # mode unhandled cannot tell what __exit__ decides, and stops there. Then an exception
    # that nothing catches. Line numbers matter.
    "quiet.py": """\
        class Quiet(object):
            \"\"\"Suppresses what its block raises.\"\"\"

            def __enter__(self):
                return self

            def __exit__(self, etype, value, tb):
                return True


        def check(n):
            with Quiet():
                raise KeyError(n)
            return n


        total = 0
        for n in range(3):
            total += check(n)
        print("total %d" % total)
        raise ValueError("at the end")
        """,
    # Quit while threads run. The log file is never closed: only the interpreter's exit
    # writes it out. The words of argv[2] say which threads start and where the main
    # thread is: "spinner" loops for ever, "helper" waits for a line on stdin.
    "quitting.py": """\
        import atexit
        import signal
        import sys
        import threading
        import time


        def spin():
            n = 0
            while not ready:
                pass
            while True:
                n += 1


        log = open(sys.argv[1], "w")
        log.write("written by the program\\n")
        atexit.register(sys.stdout.write, "atexit ran\\n")
        words = sys.argv[2].split(",")
        if "nosigint" in words:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        # The spinner waits for the main thread to be in its loop, if it has one.
        ready = [] if "loop" in words else [True]
        helper = threading.Thread(target=sys.stdin.readline, name="helper")
        spinner = threading.Thread(target=spin, name="spinner")
        try:
            if "helper" in words:
                helper.start()
            if "spinner" in words:
                spinner.start()
            if "join" in words:
                spinner.join()
            elif "joinhelper" in words:
                helper.join()
            elif "sleep" in words:
                time.sleep(30)
            elif "loop" in words:
                ready.append(True)
                while True:
                    pass
            elif "read" in words:
                import os
                os.read(os.pipe()[0], 1)
        finally:
            log.write("main's finally ran\\n")
        """,
    # Quit at the worker's stop while the main thread goes on with the program: argv[2] says
    # where it is at the stop: in worker.start() ("start": the worker stops at once), in its
    # loop ("loop"), or asleep in it ("sleep"). Each turn of the loop writes its number and
    # whether quit has stopped debugging (which takes the debugger's thread hook away), read
    # in the line that writes: a turn that writes after quit shows as a 1. The log file is
    # left open, as above. Should the main thread run on, it stops at the first such turn.
    # As it ends, it writes how far its count got: a statement run after quit shows there.
    # A signal handler of the main thread's, and a worker that stops once the main thread
    # is in its loop. Line numbers matter.
    "handler.py": """\
        import os
        import signal
        import threading


        def on_usr1(signum, frame):
            handled.append(signum)
            print("handled")


        def work():
            while not spins:
                pass
            started = True
            return started


        handled = []
        spins = 0
        signal.signal(signal.SIGUSR1, on_usr1)
        threading.Thread(target=work, name="worker").start()
        while not handled:
            spins += 1
        print("done")
        """,
    "ending_main.py": """\
        import sys
        import threading
        import time


        def work():
            while True:
                ready.wait()


        log = open(sys.argv[1], "w")
        where = sys.argv[2]
        n = 0
        if hasattr(sys, "setswitchinterval"):
            # Python 3: the worker, once woken, gets its turn soon, and the loop is short.
            sys.setswitchinterval(1e-5)
        ready = threading.Event()
        if where == "start":
            ready.set()
        worker = threading.Thread(target=work, name="worker")
        try:
            worker.start()
            while True:
                n += 1
                log.write("%d %d\\n" % (n, threading._trace_hook is None))
                if threading._trace_hook is None:
                    break
                if n == 1:
                    ready.set()
                if where == "sleep":
                    time.sleep(0.001)
        finally:
            log.write("ended at %d\\n" % n)
        """,
    # A program that leaves an exception uncaught. The words of argv[1] say how it fails
    # and what its sys.excepthook is; all it writes goes to stderr.
    "ending.py": """\
        import atexit
        import os
        import signal
        import sys


        def hook(etype, value, tb):
            # No source lines: Python 3 forgets a KeyboardInterrupt when code compiled from
            # a string runs before the exit, and reading them can import modules that do so.
            handled = sys.exc_info()[0]
            same = getattr(value, "__traceback__", tb) is tb
            sys.stderr.write("the program's hook: %s, handling %s, %s\\n" % (etype.__name__, handled, same))
            while tb is not None:
                code = tb.tb_frame.f_code
                sys.stderr.write("  %s(%d)%s\\n" % (os.path.basename(code.co_filename), tb.tb_lineno, code.co_name))
                tb = tb.tb_next
            if "hookraises" in words:
                raise RuntimeError("in the hook")
            if "hookexits" in words:
                sys.exit(3)


        def fail():
            if "signal" in words:
                os.kill(os.getpid(), signal.SIGINT)
                while True:
                    pass
            if "interrupt" in words:
                raise KeyboardInterrupt
            raise ValueError("failed")


        def at_exit():
            sys.stderr.write("atexit ran, last value %r\\n" % (getattr(sys, "last_value", None),))


        words = sys.argv[1].split(",")
        atexit.register(at_exit)
        if "hook" in words:
            sys.excepthook = hook
        elif "nohook" in words:
            sys.excepthook = None
        try:
            fail()
        finally:
            sys.stderr.write("finally ran\\n")
        """,
    # Everyday code in which the interpreter's and the standard library's C code catches the
    # exceptions that the program's methods (and the library's) raise: the ends of
    # iterations, optional attribute lookups' "no", generators' closes.
    "protocols.py": """\
        import copy
        import csv
        import re


        class Record(object):
            def __init__(self, **fields):
                self.__dict__.update(fields)

            def __getattr__(self, name):
                raise AttributeError(name)


        class Row(object):
            def __init__(self, *items):
                self.items = items

            def __getitem__(self, i):
                return self.items[i]


        class Countdown(object):
            def __init__(self, n):
                self.n = n

            def __iter__(self):
                return self

            def __next__(self):
                if self.n == 0:
                    raise StopIteration
                self.n -= 1
                return self.n

            next = __next__


        def numbers():
            try:
                yield 1
                yield 2
            finally:
                pass


        record = Record(name="a")
        copy.copy(record)
        found = [hasattr(record, "name"), hasattr(record, "size"), getattr(record, "size", 0)]
        total = sum(Countdown(3)) + len(list(Row(1, 2, 3))) + (2 in Row(1, 2))
        first, second = Countdown(2)
        rows = list(csv.DictReader(["a,b", "1,2"]))
        for n in numbers():
            break
        early = any(n > 0 for n in numbers())
        pattern = re.compile("(?:ab)c")
        try:
            import enum

            class Colour(enum.Enum):
                RED = 1
        except ImportError:
            pass
        print("%s %d %d %d %s" % (found, total, first, len(rows), early))
        """,
    # Not debugged itself: runs mvdb (argv: a log file, then mvdb's arguments) and logs each
    # module imported while mvdb handles a stop. A thread that imports a module holds that
    # module's lock, and waits at its next event while another thread is stopped: the stop's
    # handling must import nothing, as it could wait for that lock for good.
    "watch_imports.py": """\
        import atexit
        import os
        import runpy
        import sys

        import mvdb

        log_path = sys.argv.pop(1)
        imported = []


        def in_stop(frame):
            while frame is not None:
                code = frame.f_code
                if (code.co_name == "_stopped"
                        and os.path.dirname(os.path.abspath(code.co_filename)) == mvdb.PACKAGE_DIR):
                    return True
                frame = frame.f_back
            return False


        class Watcher(object):
            # Asked first for every module that is not imported yet.
            def find_spec(self, name, path=None, target=None):
                return self.find_module(name)

            def find_module(self, name, path=None):
                if in_stop(sys._getframe(1)):
                    imported.append(name)
                return None


        def write_log():
            with open(log_path, "w") as f:
                f.write("".join(name + "\\n" for name in imported))


        atexit.register(write_log)
        sys.meta_path.insert(0, Watcher())
        runpy.run_module("mvdb.__main__", run_name="__main__", alter_sys=True)
        """,
}

# The first stop of every session on prog.py.
PROG_START = "> prog.py(1)<module>()\n-> import sys\n"

UNCAUGHT_VALUE_ERROR = block("""\
    Traceback (most recent call last):
      File "raising.py", line 13, in <module>
        fail(ValueError)
    [3.13]    ~~~~^^^^^^^^^^^^
      File "raising.py", line 2, in fail
        raise kind("from fail")
    ValueError: from fail
    The program exited with status 1.
    """)


def this_interpreter(text):
    """An expected transcript for the running interpreter: a line that starts with "[3.13]"
    is there from 3.13 on, where the interpreter's traceback marks the failing call even in a
    line that holds only that call."""
    kept = []
    for line in text.splitlines(True):
        if line.startswith("[3.13]"):
            if sys.version_info[:2] < (3, 13):
                continue
            line = line[len("[3.13]"):]
        kept.append(line)
    return "".join(kept)


def child_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([REPO, MODULE_DIR])
    env["MORVANTILE_MODULE_DIR"] = MODULE_DIR
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def mvdb_command(commands, script, args=(), options=("-e", "never")):
    # "-e never" unless a test says otherwise: its stops are then the same whether or not
    # the module has its exception policy.
    argv = [sys.executable, "-m", "mvdb"] + list(options)
    for command in commands:
        argv += ["-c", command]
    return argv + [script] + list(args)


def default_sigint():
    """In the child: SIGINT as a program started from a terminal finds it. A test runner
    started in the background of a shell without job control has it ignored, which its
    children inherit; the interpreter then leaves it ignored, and neither a program's own
    SIGINT nor mvdb's quit at another thread's stop would reach the program."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run(argv, cwd, env=None):
    """(exit status, stdout and stderr together)."""
    child = subprocess.Popen(argv, cwd=cwd, env=env or child_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, preexec_fn=default_sigint)
    out = child.communicate()[0]
    return child.returncode, out.decode("utf-8").replace("\r\n", "\n")


def lines(*texts):
    return "".join(text + "\n" for text in texts)


def transcript(commands, stops):
    """The expected transcript: each command echoed after the prompt, followed by what it
    prints. stops[0] is what precedes the first prompt."""
    parts = [stops[0]]
    for command, text in zip(commands, stops[1:]):
        parts.append("(mvdb) %s\n" % command)
        parts.append(text)
    return "".join(parts)


class SessionTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mvdb-")
        for name, source in PROGRAMS.items():
            with open(os.path.join(cls.dir, name), "w") as f:
                f.write(textwrap.dedent(source))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def session(self, script, steps, args=(), options=("-e", "never"), status=0, env=None):
        """Runs the commands of steps [(command, what it prints), ...] after the text before
        the first prompt (steps[0], a string) and compares the whole transcript."""
        commands = [command for command, _ in steps[1:]]
        expected = this_interpreter(transcript(commands, [steps[0]] + [text for _, text in steps[1:]]))
        code, out = run(mvdb_command(commands, script, args, options), self.dir, env)
        self.maxDiff = None
        self.assertEqual(out, expected)
        self.assertEqual(code, status)


class SteppingSessionTest(SessionTestCase):
    def test_stepping_frames_expressions_and_an_assigned_local(self):
        self.session("prog.py", [
            PROG_START,
            ("next", "> prog.py(4)<module>()\n-> def inner(x):\n"),
            ("next", "> prog.py(9)<module>()\n-> def outer(x):\n"),
            ("next", "> prog.py(15)<module>()\n-> def finish(how):\n"),
            ("next", "> prog.py(24)<module>()\n-> print(\"total %d\" % outer(1))\n"),
            ("step", "> prog.py(10)outer()\n-> a = inner(x)\n"),
            ("step", "> prog.py(5)inner()\n-> y = x + 1\n"),
            ("next", "> prog.py(6)inner()\n-> return y\n"),
            ("p x, y", "(1, 2)\n"),
            # Reaches the running function: outer gets 40 and the total becomes 81.
            ("!y = 40", ""),
            ("p y", "40\n"),
            ("where", block("""\
                  prog.py(24)<module>()
                -> print("total %d" % outer(1))
                  prog.py(10)outer()
                -> a = inner(x)
                > prog.py(6)inner()
                -> return y
                """)),
            ("up", "> prog.py(10)outer()\n-> a = inner(x)\n"),
            ("up -1", "*** The count must be at least 1\n"),
            ("up 0", "*** The count must be at least 1\n"),
            ("p x", "1\n"),
            ("list", lines(
                "   5         y = x + 1",
                "   6         return y",
                "   7",
                "   8",
                "   9     def outer(x):",
                "  10  ->     a = inner(x)",
                "  11         b = inner(a)",
                "  12         return a + b",
                "  13",
                "  14",
                "  15     def finish(how):")),
            ("list", lines(
                "  16         try:",
                "  17             if how == \"raise\":",
                "  18                 raise KeyError(\"no such key\")",
                "  19             sys.exit(int(how))",
                "  20         finally:",
                "  21             print(\"finally ran\")",
                "  22",
                "  23",
                "  24     print(\"total %d\" % outer(1))",
                "  25     if len(sys.argv) > 1:",
                "  26         finish(sys.argv[1])")),
            ("list 1, 2", lines("   1     import sys", "   2")),
            ("list 30, 20", "*** The last line (20) comes before the first (30)\n"),
            ("list -5", "*** Line numbers start at 1\n"),
            ("up 2", "*** Oldest frame\n"),
            ("down", "> prog.py(6)inner()\n-> return y\n"),
            ("down", "*** Newest frame\n"),
            ("return", "--Return--\n> prog.py(6)inner()->40\n-> return y\n"),
            ("next", "> prog.py(11)outer()\n-> b = inner(a)\n"),
            ("p a", "40\n"),
            ("continue", "total 81\nthe end\nThe program exited with status 0.\n"),
        ])

    def test_user_errors_leave_the_session_going(self):
        self.session("prog.py", [
            PROG_START,
            ("frobnicate", "*** Unknown command 'frobnicate': type help for the list of commands\n"),
            ("p", "*** print needs an expression\n"),
            ("p 1 +", "*** Not a valid expression: 1 +\n"),
            ("p nothing_here", "*** NameError: name 'nothing_here' is not defined\n"),
            ("!raise KeyError('k')", "*** KeyError: 'k'\n"),
            # The program's statements may raise SystemExit: the session goes on.
            ("!raise SystemExit(3)", "*** SystemExit: 3\n"),
            ("p __import__('sys').exit()", "*** SystemExit\n"),
            ("!x = (", "*** Not a valid statement: x = (\n"),
            ("!", "*** ! needs a statement\n"),
            ("step now", "*** step takes no argument\n"),
            ("up x", "*** The count must be a number, not 'x'\n"),
            ("down", "*** Newest frame\n"),
            ("thread 7", "*** No thread 7: see threads\n"),
            ("list 500", "*** No more lines: prog.py has 27\n"),
            ("help nothing", "*** No command 'nothing'\n"),
            ("help next", "next  run to the next line of this function (also n)\n"),
            ("continue", "total 5\nthe end\nThe program exited with status 0.\n"),
        ])

    def test_values_whose_repr_raises(self):
        self.session("odd.py", [
            "> odd.py(1)<module>()\n-> class Odd(object):\n",
            ("next", "> odd.py(6)<module>()\n-> def make():\n"),
            ("next", "> odd.py(10)<module>()\n-> odd = make()\n"),
            ("step", "> odd.py(7)make()\n-> return Odd()\n"),
            ("next", "--Return--\n> odd.py(7)make()-><repr raised RuntimeError>\n-> return Odd()\n"),
            ("p Odd()", "*** RuntimeError: no repr\n"),
            ("!Odd()", "*** RuntimeError: no repr\n"),
            ("continue", "made\nThe program exited with status 0.\n"),
        ])

    def test_how_the_program_ends(self):
        steps_to_finish = [
            ("next", "> prog.py(4)<module>()\n-> def inner(x):\n"),
            ("next", "> prog.py(9)<module>()\n-> def outer(x):\n"),
            ("next", "> prog.py(15)<module>()\n-> def finish(how):\n"),
            ("next", "> prog.py(24)<module>()\n-> print(\"total %d\" % outer(1))\n"),
            ("next", "total 5\n> prog.py(25)<module>()\n-> if len(sys.argv) > 1:\n"),
            ("next", "> prog.py(26)<module>()\n-> finish(sys.argv[1])\n"),
            ("step", "> prog.py(16)finish()\n-> try:\n"),
            ("next", "> prog.py(17)finish()\n-> if how == \"raise\":\n"),
        ]
        cases = [
            # program arguments, steps after the first stop, exit status
            ([], [("continue", "total 5\nthe end\nThe program exited with status 0.\n")], 0),
            (["3"], [("continue", "total 5\nfinally ran\nThe program exited with status 3.\n")], 3),
            (["raise"], [("continue", block("""\
                total 5
                finally ran
                Traceback (most recent call last):
                  File "prog.py", line 26, in <module>
                    finish(sys.argv[1])
                [3.13]    ~~~~~~^^^^^^^^^^^^^
                  File "prog.py", line 18, in finish
                    raise KeyError("no such key")
                KeyError: 'no such key'
                The program exited with status 1.
                """))], 1),
            # quit ends the program where it stopped, as sys.exit() would there.
            (["3"], steps_to_finish + [("quit", "finally ran\n")], 0),
            # Once the commands are used up, the program runs on without stopping.
            (["raise"], [("next", "> prog.py(4)<module>()\n-> def inner(x):\n"
                                  "[end of commands: the program runs on without stopping]\n"
                                  "total 5\nfinally ran\n"
                                  "Traceback (most recent call last):\n"
                                  "  File \"prog.py\", line 26, in <module>\n"
                                  "    finish(sys.argv[1])\n"
                                  "[3.13]    ~~~~~~^^^^^^^^^^^^^\n"
                                  "  File \"prog.py\", line 18, in finish\n"
                                  "    raise KeyError(\"no such key\")\n"
                                  "KeyError: 'no such key'\n"
                                  "The program exited with status 1.\n")], 1),
        ]
        for args, steps, status in cases:
            self.session("prog.py", [PROG_START] + steps, args=args, status=status)


class ThreadSessionTest(SessionTestCase):
    def test_threads_listed_selected_and_examined(self):
        self.session("threads.py", [
            "> threads.py(1)<module>()\n-> import threading\n",
            ("next", "> threads.py(4)<module>()\n-> def worker(cond):\n"),
            ("next", "> threads.py(11)<module>()\n-> def main():\n"),
            ("next", "> threads.py(22)<module>()\n-> print(main())\n"),
            ("step", "> threads.py(12)main()\n-> cond = threading.Condition()\n"),
            ("next", "> threads.py(13)main()\n"
                     "-> thread = threading.Thread(target=worker, args=(cond,), name=\"helper\")\n"),
            ("next", "> threads.py(14)main()\n-> with cond:\n"),
            ("next", "> threads.py(15)main()\n-> thread.start()\n"),
            ("next", "> threads.py(16)main()\n-> cond.wait()\n"),
            ("next", "> threads.py(17)main()\n-> cond.notify()\n"),
            ("threads", "* 1 MainThread: threads.py(17)main()\n  2 helper: threads.py(8)worker()\n"),
            ("thread 2", "Thread 2 helper\n> threads.py(8)worker()\n-> cond.wait()\n"),
            ("where", "> threads.py(8)worker()\n-> cond.wait()\n"),
            ("p tag", "'inner'\n"),
            ("up", "*** Oldest frame\n"),
            ("thread", "Thread 2 helper\n"),
            ("thread 1", "Thread 1 MainThread\n> threads.py(17)main()\n-> cond.notify()\n"),
            ("where", block("""\
                  threads.py(22)<module>()
                -> print(main())
                > threads.py(17)main()
                -> cond.notify()
                """)),
            ("p thread.name", "'helper'\n"),
            ("continue", "done\nThe program exited with status 0.\n"),
        ])

    def test_library_code_that_a_thread_runs_stays_on_its_stack(self):
        # Only what the threading module calls for itself is hidden, not the library code
        # that it runs as a thread's target (here a pool's worker).
        commands = ["break 5", "continue", "where", "continue"]
        code, out = run(mvdb_command(commands, "pooled.py"), self.dir)
        where = out.split("(mvdb) where\n")[1].split("(mvdb) ")[0]
        self.assertEqual(re.findall(r"\(\d+\)(\w+)\(\)\n", where), ["worker", "mapstar", "square"], out)
        self.assertTrue(out.endswith("[9]\nThe program exited with status 0.\n"), out)
        self.assertEqual(code, 0)

    def test_main_thread_after_the_script(self):
        # What runs the script, outside the debugger's frames, is not the program's.
        self.session("outlives.py", [
            "> outlives.py(1)<module>()\n-> import sys\n",
            ("break 15", "Breakpoint 1 at outlives.py:15\n"),
            ("continue", "Breakpoint 1 at outlives.py:15: hit 1 time\n"
                         "> outlives.py(15)work()  [thread 2 w]\n-> return \"worked\"\n"),
            ("threads", "  1 MainThread: (not in the program's code)\n* 2 w: outlives.py(15)work()\n"),
            ("thread 1", "*** Thread 1 is not in the program's code\n"),
            ("continue", "The program exited with status 0.\n"),
        ])

    def test_step_over_the_threading_modules_code_keeps_the_stack(self):
        # Making a thread runs library code for the threading module (its set of threads):
        # the step comes back to the program's next line, with the program's frames.
        self.session("spawn.py", [
            "> spawn.py(1)<module>()\n-> import threading\n",
            ("break 9", "Breakpoint 1 at spawn.py:9\n"),
            ("continue", "Breakpoint 1 at spawn.py:9: hit 1 time\n"
                         "> spawn.py(9)main()\n-> thread = threading.Thread(target=work, name=\"w\")\n"),
            ("step", "> spawn.py(10)main()\n-> thread.start()\n"),
            ("where", block("""\
                  spawn.py(14)<module>()
                -> main()
                > spawn.py(10)main()
                -> thread.start()
                """)),
            ("step", "> spawn.py(11)main()\n-> thread.join()\n"),
            ("continue", "The program exited with status 0.\n"),
        ])

    def test_step_through_the_threading_module_into_the_program(self):
        # The threading module's run() between two frames of the program is passed over,
        # not the end of the stack, which ends at the thread's own code.
        stopped_in_run = "> subclass.py(12)run()  [thread 2 w]\n-> threading.Thread.run(self)\n"
        self.session("subclass.py", [
            "> subclass.py(1)<module>()\n-> import threading\n",
            ("break 12", "Breakpoint 1 at subclass.py:12\n"),
            ("continue", "Breakpoint 1 at subclass.py:12: hit 1 time\n" + stopped_in_run),
            ("where", "> subclass.py(12)run()\n-> threading.Thread.run(self)\n"),
            ("step", "> subclass.py(5)work()  [thread 2 w]\n-> total = n * 2\n"),
            ("where", block("""\
                  subclass.py(12)run()
                -> threading.Thread.run(self)
                > subclass.py(5)work()
                -> total = n * 2
                """)),
            ("up", "> subclass.py(12)run()\n-> threading.Thread.run(self)\n"),
            ("p self.began, self.is_alive()", "(True, True)\n"),
            ("up", "*** Oldest frame\n"),
            ("down", "> subclass.py(5)work()\n-> total = n * 2\n"),
            ("return", "--Return--\n> subclass.py(6)work()->42  [thread 2 w]\n-> return total\n"),
            ("step", "> subclass.py(13)run()  [thread 2 w]\n-> self.ended = True\n"),
            ("continue", "joined\nThe program exited with status 0.\n"),
        ])


@unittest.skipUnless(HAS_BREAKS, "the module has no breakpoint functions yet")
class QuitSessionTest(SessionTestCase):
    """quit ends the program as sys.exit() would, whichever thread is stopped: the main
    thread's finally clauses and the atexit functions run and open files are written out;
    the stopped thread ends; the other threads are waited for, and named first."""

    LOGGED = "written by the program\nmain's finally ran\n"
    AT_WORKER = ["b 13", "c", "q"]
    WORKER_STOP = "> quitting.py(13)spin()  [thread %d spinner]\n-> n += 1\n"

    def env(self):
        # The log file is left open on purpose: debug builds would warn of it at exit.
        return child_env(TERM="dumb", PYTHONWARNINGS="ignore")

    def log_path(self, words):
        return os.path.join(self.dir, "log-%s.txt" % words.replace(",", "-"))

    def logged(self, words):
        with open(self.log_path(words)) as f:
            return f.read()

    def test_quit_at_a_worker_stop(self):
        # Where the main thread is meanwhile: in join() on the stopped thread, asleep, in a
        # loop (waiting in the module at its next event), past the end of the script (the
        # debugger waits for the threads), and in a loop once the program has taken SIGINT
        # for itself. The stopped thread would loop for ever.
        for words in ["spinner,join", "spinner,sleep", "spinner,loop", "spinner",
                      "spinner,loop,nosigint"]:
            self.session("quitting.py", [
                "> quitting.py(1)<module>()\n-> import atexit\n",
                ("b 13", "Breakpoint 1 at quitting.py:13\n"),
                ("c", "Breakpoint 1 at quitting.py:13: hit 1 time\n" + self.WORKER_STOP % 2),
                ("q", "atexit ran\n"),
            ], args=[self.log_path(words), words], env=self.env())
            self.assertEqual(self.logged(words), self.LOGGED, words)

    def test_the_main_thread_runs_nothing_after_quit(self):
        # Where the main thread is when quit acts varies from run to run: each place is tried
        # many times. Python 3 keeps the main thread from the program's code while another
        # thread is stopped, so it runs nothing past the line where the stop shows it: its
        # count ends where `p n` showed it, or one on where the stop came in the middle of
        # the line that counts (waiting for the interpreter lock before the count is
        # stored). On 2.7, where it is not held, it may have gone on before quit, but runs no
        # further line once quit has acted.
        held = sys.version_info[0] >= 3
        source = textwrap.dedent(PROGRAMS["ending_main.py"]).splitlines()
        counting_line = 1 + [line.strip() for line in source].index("n += 1")
        for where in ("start", "loop", "sleep"):
            log = self.log_path("ending-" + where)
            for attempt in range(20):
                code, out = run(mvdb_command(["b 8, ready.is_set()", "c", "thread 1", "p n", "q"], "ending_main.py",
                                             [log, where]), self.dir, self.env())
                context = "%s, run %d:\n%s" % (where, attempt, out)
                self.assertIn("> ending_main.py(8)work()  [thread 2 worker]\n", out, context)
                self.assertTrue(out.endswith("(mvdb) q\n"), context)
                self.assertEqual(code, 0, context)
                shown = int(re.search(r"^\(mvdb\) p n\n(\d+)\n", out, re.M).group(1))
                with open(log) as f:
                    lines = f.read().splitlines()
                self.assertTrue(lines and lines[-1].startswith("ended at "), "%r, %s" % (lines[-3:], context))
                turns = [tuple(int(word) for word in line.split()) for line in lines[:-1]]
                after_quit = [number for number, quit_seen in turns if quit_seen]
                self.assertEqual(after_quit, [], "turns %s written after quit, %s" % (after_quit, context))
                if held:
                    at = int(re.search(r"^\(mvdb\) thread 1\n.*\n> ending_main\.py\((\d+)\)", out, re.M).group(1))
                    ends = [shown, shown + 1] if at == counting_line else [shown]
                    self.assertIn(lines[-1], ["ended at %d" % end for end in ends], context)

    def terminal(self, commands, words, interactive=False):
        argv = mvdb_command([] if interactive else commands, "quitting.py", [self.log_path(words), words])
        term = Terminal(argv, self.dir, self.env())
        self.addCleanup(term.close)
        if interactive:
            for command in commands:
                term.read_until("(mvdb) ")
                term.type(command + "\r")
        return term

    def test_end_of_input_at_a_worker_stop(self):
        term = self.terminal(["b 13", "c"], "spinner,join", interactive=True)
        self.assertIn(self.WORKER_STOP % 2, term.read_until("(mvdb) "))
        term.type("\x04")
        self.assertEqual(term.read_to_end(), "\natexit ran\n")
        self.assertEqual(term.child.wait(), 0)
        self.assertEqual(self.logged("spinner,join"), self.LOGGED)

    def test_quit_at_a_worker_stop_while_the_main_thread_reads(self):
        # The main thread's read is interrupted by quit, as where Ctrl-C does not restart it.
        term = self.terminal(["b 13", "c"], "spinner,read", interactive=True)
        self.assertIn(self.WORKER_STOP % 2, term.read_until("(mvdb) "))
        term.wait_until_no_thread_runs()
        term.type("q\r")
        self.assertEqual(term.read_to_end(), "q\natexit ran\n")
        self.assertEqual(term.child.wait(), 0)
        self.assertEqual(self.logged("spinner,read"), self.LOGGED)

    def test_the_threads_waited_for_are_named(self):
        # The helper thread ends once it reads a line, typed when the debugger has named it.
        cases = [
            # commands, threads and where the main thread is
            (["b 36", "c", "q"], "helper,sleep"),  # the main thread's own stop
            (self.AT_WORKER, "helper,spinner,sleep"),
        ]
        if sys.version_info[0] >= 3:
            # Python 2 cannot interrupt a wait for a lock: the main thread would wait for
            # the helper there, before the debugger can name it.
            cases.append((self.AT_WORKER, "helper,spinner,joinhelper"))
        for commands, words in cases:
            term = self.terminal(commands, words)
            out = term.read_until("(mvdb) q\n")
            self.assertIn("hit 1 time", out)
            self.assertEqual(term.read_until("\n"),
                             "Waiting for the program's other threads to end: 2 helper\n")
            term.type("\r")
            self.assertEqual(term.read_to_end(), "\natexit ran\n")
            self.assertEqual(term.child.wait(), 0, words)
            self.assertEqual(self.logged(words), self.LOGGED, words)


class SignalHandlerSessionTest(SessionTestCase):
    @unittest.skipUnless(sys.version_info[0] >= 3, "2.7 does not hold the main thread while another is stopped")
    def test_breakpoint_in_a_handler_of_a_signal_sent_at_a_worker_stop(self):
        # The main thread waits in its loop while the worker is stopped; the handler runs
        # once the worker goes on, traced, and stops at its breakpoint. Where the main
        # thread waits (at an event, or for the interpreter lock) varies: a few runs.
        commands = ["b 7", "b 14", "c", "!os.kill(os.getpid(), signal.SIGUSR1)", "c", "c"]
        expected = transcript(commands, [
            "> handler.py(1)<module>()\n-> import os\n",
            "Breakpoint 1 at handler.py:7\n",
            "Breakpoint 2 at handler.py:14\n",
            "Breakpoint 2 at handler.py:14: hit 1 time\n> handler.py(14)work()  [thread 2 worker]\n"
            "-> started = True\n",
            "",
            "Breakpoint 1 at handler.py:7: hit 1 time\n> handler.py(7)on_usr1()\n-> handled.append(signum)\n",
            "handled\ndone\nThe program exited with status 0.\n",
        ])
        self.maxDiff = None
        for attempt in range(5):
            code, out = run(mvdb_command(commands, "handler.py"), self.dir)
            self.assertEqual(out, expected, "run %d" % attempt)
            self.assertEqual(code, 0)


@unittest.skipUnless(HAS_BREAKS, "the module has no breakpoint functions yet")
class BreakpointSessionTest(SessionTestCase):
    def test_breakpoints_set_listed_and_hit(self):
        # A breakpoint in a module not imported yet; a condition; an ignore count; a
        # temporary breakpoint; each stop reports the breakpoints whose counts changed.
        self.session("loops.py", [
            "> loops.py(1)<module>()\n-> import counting\n",
            ("break counting.py:5, item > 1", "Breakpoint 1 at counting.py:5\n"),
            ("tbreak counting:7", "Temporary breakpoint 2 at counting.py:7\n"),
            ("break counting.py:3", "Breakpoint 3 at counting.py:3\n"),
            ("ignore 3 1", "Will ignore the next 1 hit of breakpoint 3 at counting.py:3\n"),
            ("break", block("""\
                Num  Type       Disp  Enb  Where
                1    breakpoint keep  yes  counting.py:5
                     stop only if item > 1
                2    breakpoint del   yes  counting.py:7
                3    breakpoint keep  yes  counting.py:3
                     ignore the next 1 hit
                """)),
            ("continue", block("""\
                Breakpoint 1 at counting.py:5: hit 2 times
                Breakpoint 3 at counting.py:3: hit 1 time
                > counting.py(5)count()
                -> n += 1
                """)),
            ("p item, n", "(2, 1)\n"),
            ("list 4, 7", lines("   4         for item in items:", "   5 B->         n += 1", "   6",
                                "   7 B       return n")),
            ("continue", "Breakpoint 1 at counting.py:5: hit 3 times\n> counting.py(5)count()\n-> n += 1\n"),
            ("continue", "Temporary breakpoint 2 at counting.py:7: hit and deleted\n"
                         "> counting.py(7)count()\n-> return n\n"),
            ("break", block("""\
                Num  Type       Disp  Enb  Where
                1    breakpoint keep  yes  counting.py:5
                     stop only if item > 1
                     hit 3 times
                3    breakpoint keep  yes  counting.py:3
                     hit 1 time
                """)),
            ("disable 1", "Disabled breakpoint 1 at counting.py:5\n"),
            ("continue", "Breakpoint 3 at counting.py:3: hit 2 times\n> counting.py(3)count()\n-> n = 0\n"),
            ("enable counting.py:5", "Enabled breakpoint 1 at counting.py:5\n"),
            ("condition 1", "Breakpoint 1 at counting.py:5: no condition\n"),
            ("break 5", "Breakpoint 4 at counting.py:5\n"),
            ("continue", "Breakpoint 1 at counting.py:5: hit 4 times\n"
                         "Breakpoint 4 at counting.py:5: hit 1 time\n"
                         "> counting.py(5)count()\n-> n += 1\n"),
            ("clear 1", "Deleted breakpoints 1, 4 at counting.py:5\n"),
            ("clear", "Deleted all breakpoints\n"),
            ("break", "No breakpoints.\n"),
            ("continue", "counted 3 and 2\nThe program exited with status 0.\n"),
        ])

    def test_bad_breakpoint_commands(self):
        self.session("loops.py", [
            "> loops.py(1)<module>()\n-> import counting\n",
            ("break counting.py:x", "*** The line must be a number, not 'x'\n"),
            ("break counting.py:", "*** Expected [FILE:]LINE, not 'counting.py:'\n"),
            ("break nowhere.py:3", "*** No source file 'nowhere.py'\n"),
            ("break counting.py:1", "*** Line 1 of counting.py is blank or a comment\n"),
            ("break counting.py:6", "*** Line 6 of counting.py is blank or a comment\n"),
            ("break counting.py:99", "*** counting.py has no line 99 (it has 7)\n"),
            ("break counting.py:5, n >", "*** Not a valid condition: n >\n"),
            ("break counting.py:5,", "*** Expected a condition after the comma\n"),
            ("tbreak", "*** tbreak needs [FILE:]LINE\n"),
            ("clear 9", "*** No breakpoint number 9\n"),
            ("clear counting.py:5", "*** No breakpoint at counting.py:5\n"),
            ("enable", "*** Expected breakpoint numbers or FILE:LINE\n"),
            ("ignore 1", "*** Expected a breakpoint number (or FILE:LINE) and a count\n"),
            ("break 3", "Breakpoint 1 at loops.py:3\n"),
            ("ignore 1 -2", "*** The count must not be negative\n"),
            ("ignore 1 3000000000", "*** The count must be at most 2147483647\n"),
            ("ignore 1 2147483647", "Will ignore the next 2147483647 hits of breakpoint 1 at loops.py:3\n"),
            ("ignore 1 0", "Breakpoint 1 at loops.py:3: stops at its next hit\n"),
            ("condition 1 item >", "*** Not a valid condition: item >\n"),
            # A condition that raises stops at every hit, as the module decides.
            ("condition 1 undefined_name", "Breakpoint 1 at loops.py:3: stop only if undefined_name\n"),
            ("continue", "Breakpoint 1 at loops.py:3: hit 1 time\n> loops.py(3)<module>()\n"
                         "-> first = counting.count([1, 2, 3])\n"),
            ("continue", "counted 3 and 2\nThe program exited with status 0.\n"),
        ])

    def test_stop_as_deep_as_the_program_goes(self):
        # Stops at the deepest frames the program reaches work, commands and recursions
        # run at the prompt included; then the program goes on with its own recursion
        # limit, or with the one a command set.
        stops = [
            "Breakpoint 1 at deep.py:14: hit 1 time\n> deep.py(14)down()\n-> return \"bottom\"\n",
            "bottom\nBreakpoint 2 at deep.py:35: hit 1 time\n> deep.py(35)__repr__()\n"
            "-> return \"bottom of repr\"\n",
        ]
        for commands, limit in [
            ([[("p n", "0\n"), ("up", "> deep.py(13)down()\n-> return down(n - 1)\n"), ("p n", "1\n"),
               ("p probe(1) > 0", "True\n")],
              [("p self.n", "0\n"), ("up", "> deep.py(34)__repr__()\n-> return repr(Down(self.n - 1))\n"),
               ("p self.n", "1\n"), ("p int(repr(Probe(1))) > 0", "True\n")]], 1000),
            ([[("!sys.setrecursionlimit(1200)", "")], []], 1200),
        ]:
            self.session("deep.py", [
                "> deep.py(1)<module>()\n-> import sys\n",
                ("break 14", "Breakpoint 1 at deep.py:14\n"),
                ("break 35", "Breakpoint 2 at deep.py:35\n"),
                ("continue", stops[0]),
            ] + commands[0] + [("continue", stops[1])] + commands[1] + [
                ("continue", "bottom of repr\nlimit %d\nThe program exited with status 0.\n" % limit),
            ])


@unittest.skipUnless(HAS_EXCEPTIONS, "the module has no exception policy functions yet")
class ExceptionSessionTest(SessionTestCase):
    def test_exception_modes_and_type_lists(self):
        key_stop = "--Exception-- KeyError: 'from fail'\n> raising.py(2)fail()\n-> raise kind(\"from fail\")\n"
        value_stop = "--Exception-- ValueError: from fail\n> raising.py(2)fail()\n-> raise kind(\"from fail\")\n"
        cases = [
            # mode, commands before the run, stops (command, output) after it
            ("never", [], [("continue", "caught\n" + UNCAUGHT_VALUE_ERROR)]),
            # Continuing from an exception does not stop again where it passes through.
            ("always", [], [("continue", key_stop), ("continue", "caught\n" + value_stop),
                            ("continue", UNCAUGHT_VALUE_ERROR)]),
            ("unhandled", [], [("continue", "caught\n" + value_stop), ("continue", UNCAUGHT_VALUE_ERROR)]),
            ("never", [("stopon KeyError", "Always stop on: KeyError\n")],
             [("continue", key_stop), ("continue", "caught\n" + UNCAUGHT_VALUE_ERROR)]),
            ("unhandled", [("nostopon ValueError", "Never stop on: SystemExit, ValueError\n")],
             [("continue", "caught\n" + UNCAUGHT_VALUE_ERROR)]),
            # Mode always wins over the never-stop list.
            ("always", [("nostopon KeyError ValueError", "Never stop on: SystemExit, KeyError, ValueError\n")],
             [("continue", key_stop), ("continue", "caught\n" + value_stop),
              ("continue", UNCAUGHT_VALUE_ERROR)]),
        ]
        for mode, setup, stops in cases:
            start = "> raising.py(1)<module>()\n-> def fail(kind):\n"
            self.session("raising.py", [start] + setup + stops, options=("-e", mode), status=1)

    def test_uncaught_exception_in_a_thread(self):
        # The threading machinery's handlers do not count: the exception stops in the
        # thread. Continuing, the threading module prints it as it always does.
        commands = ["continue", "p value", "continue"]
        code, out = run(mvdb_command(commands, "thread_raising.py", options=("-e", "unhandled")), self.dir)
        self.assertTrue(out.startswith(transcript(commands, [
            "> thread_raising.py(1)<module>()\n-> import threading\n",
            "--Exception-- KeyError: 'in the worker'\n"
            "> thread_raising.py(6)work()  [thread 2 w]\n-> raise KeyError(\"in the worker\")\n",
            "1\n",
            "Exception in thread w:\n"])), out)
        self.assertIn("KeyError: 'in the worker'\n", out[out.index("Exception in thread"):])
        self.assertTrue(out.endswith("main goes on\nThe program exited with status 0.\n"), out)
        self.assertEqual(code, 0)

    def test_exception_printed_as_the_interpreter_prints_it(self):
        # The interpreter's own report of the same program, run without the debugger, is
        # what mvdb prints: from 3.11 on it points at the failing expressions, and it shows
        # the exception being handled. File names are shown relative, as mvdb shows them.
        direct = subprocess.Popen([sys.executable, "chained.py"], cwd=self.dir, stderr=subprocess.PIPE,
                                  env=child_env())
        interpreter_report = direct.communicate()[1].decode("utf-8").replace(os.path.join(self.dir, ""), "")
        self.assertEqual(direct.returncode, 1)
        self.assertIn("ValueError: while looking up\n", interpreter_report)
        self.session("chained.py", [
            "> chained.py(1)<module>()\n-> def lookup(table, key):\n",
            ("continue", "--Exception-- KeyError: 'b'\n> chained.py(2)lookup()\n-> return table[key] * 2\n"),
            ("continue", "--Exception-- ValueError: while looking up\n"
                         "> chained.py(14)<module>()\n-> raise ValueError(\"while looking up\")\n"),
            ("continue", interpreter_report + "The program exited with status 1.\n"),
        ], options=("-e", "always"), status=1)

    def without_debugger(self, script, args):
        """(exit status, output) of the interpreter running script itself: stdout and stderr
        together, unbuffered, and file names as mvdb shows them (relative to the test's
        directory)."""
        code, out = run([sys.executable, script] + list(args), self.dir, child_env(PYTHONUNBUFFERED="1"))
        return code, out.replace(os.path.join(self.dir, ""), "")

    def ends_as_without_debugger(self, words, status, last_line):
        """Runs ending.py with words under mvdb, which continues from the first stop: it
        must print what the interpreter prints, mvdb's last line before what the atexit
        function prints, and end with the interpreter's status."""
        direct_status, direct = self.without_debugger("ending.py", [words])
        self.assertEqual(direct_status, status, words)
        before, at_exit = direct.split("atexit ran")
        expected = ("> ending.py(1)<module>()\n-> import atexit\n(mvdb) continue\n"
                    + before + last_line + "atexit ran" + at_exit)
        code, out = run(mvdb_command(["continue"], "ending.py", [words]), self.dir,
                        child_env(PYTHONUNBUFFERED="1"))
        self.maxDiff = None
        self.assertEqual(out.replace(os.path.join(self.dir, ""), ""), expected, words)
        self.assertEqual(code, status, words)

    def test_the_programs_excepthook_gets_the_uncaught_exception(self):
        # The hook gets the exception with the program's frames and nothing being handled,
        # and sys.last_value is set; what the hook raises is reported as the interpreter
        # reports it, and its sys.exit() sets the exit status. A hook of None is missing on
        # 2.7, and on 3.x a hook that cannot be called.
        for words, status in [("hook", 1), ("hook,hookraises", 1), ("hook,hookexits", 3), ("nohook", 1)]:
            self.ends_as_without_debugger(words, status, "The program exited with status %d.\n" % status)

    def test_keyboard_interrupt_ends_the_program_as_the_interpreter_does(self):
        # A SIGINT that the program sends itself and leaves to the interpreter's handler, and
        # a KeyboardInterrupt that it raises: the report and the program's hook show only
        # the program's frames, and after the exit's work Python 3 ends the process by
        # SIGINT, 2.7 with status 1.
        if sys.version_info[0] < 3:
            status, last = 1, "The program exited with status 1.\n"
        else:
            status, last = -signal.SIGINT, "The program was ended by SIGINT.\n"
        cases = ["signal", "interrupt"]
        if sys.version_info[0] >= 3:
            # 2.7 cannot cut a traceback short: there the hook's ends in mvdb's handler.
            cases.append("signal,hook")
        for words in cases:
            self.ends_as_without_debugger(words, status, last)
        # Ctrl-C typed while the program runs, once the commands are used up.
        term = Terminal(mvdb_command(["continue"], "spin_main.py"), self.dir, child_env(TERM="dumb"))
        self.addCleanup(term.close)
        term.read_until("spinning\n")
        term.type("\x03")
        rest = term.read_to_end()
        self.assertEqual(term.child.wait(), status, rest)
        self.assertTrue(rest.endswith("KeyboardInterrupt\n" + last), rest)
        self.assertEqual(re.findall(r'File "(.*?)"', rest), ["spin_main.py"], rest)

    def test_exceptions_command(self):
        self.session("raising.py", [
            "> raising.py(1)<module>()\n-> def fail(kind):\n",
            ("exceptions", "Stop on exceptions: unhandled\nAlways stop on: (none)\nNever stop on: SystemExit\n"
                           "Silenced places: (none)\n"),
            ("exceptions sometimes", "*** Expected never, always or unhandled, not 'sometimes'\n"),
            ("exceptions never", "Stop on exceptions: never\n"),
            ("stopon KeyError len", "*** len is not an exception class\n"),
            ("stopon NoSuchError", "*** NameError: name 'NoSuchError' is not defined\n"),
            # Types are added to a list and taken out of the other one.
            ("nostopon KeyError", "Never stop on: SystemExit, KeyError\n"),
            ("stopon KeyError ValueError", "Always stop on: KeyError, ValueError\nNever stop on: SystemExit\n"),
            ("stopon KeyError", "Always stop on: KeyError, ValueError\n"),
            ("nostopon ValueError", "Never stop on: SystemExit, ValueError\nAlways stop on: KeyError\n"),
            ("stopon -", "Always stop on: (none)\n"),
            ("nostopon -", "Never stop on: (none)\n"),
            ("continue", "caught\n" + UNCAUGHT_VALUE_ERROR),
        ], options=("-e", "unhandled"), status=1)

    def test_exceptions_that_c_code_catches_do_not_stop(self):
        # In the default mode the program runs to its end without a stop.
        self.session("protocols.py", [
            "> protocols.py(1)<module>()\n-> import copy\n",
            ("continue", "[True, False, 0] 7 1 1 True\nThe program exited with status 0.\n"),
        ], options=())

    def test_always_stop_type_caught_by_name_where_raised(self):
        # The function that raises a type of the always-stop list stops unless one of its
        # except clauses names the type; a bare except clause does not.
        self.session("named.py", [
            "> named.py(1)<module>()\n-> def by_name(key):\n",
            ("stopon KeyError", "Always stop on: KeyError\n"),
            ("continue", "--Exception-- KeyError: 'b'\n> named.py(10)bare()\n-> raise KeyError(key)\n"),
            ("continue", "by name, bare\nThe program exited with status 0.\n"),
        ])


QUIET_START = "> quiet.py(1)<module>()\n-> class Quiet(object):\n"
QUIET_STOP = "--Exception-- KeyError: %d\n> quiet.py(13)check()\n-> raise KeyError(n)\n"
QUIET_END = block("""\
    total 3
    --Exception-- ValueError: at the end
    > quiet.py(21)<module>()
    -> raise ValueError("at the end")
    """)
QUIET_UNCAUGHT = block("""\
    Traceback (most recent call last):
      File "quiet.py", line 21, in <module>
        raise ValueError("at the end")
    ValueError: at the end
    The program exited with status 1.
    """)


@unittest.skipUnless(HAS_EXCEPTIONS, "the module has no exception policy functions yet")
class SilencedPlaceSessionTest(SessionTestCase):
    def test_place_silenced_at_its_stop(self):
        # The loop stops once at the raise; silenced, it runs on, and the exception that
        # nothing catches still stops.
        self.session("quiet.py", [
            QUIET_START,
            ("continue", QUIET_STOP % 0),
            ("skipexc", "Silenced exceptions raised at quiet.py:13\n"),
            ("exceptions", "Stop on exceptions: unhandled\nAlways stop on: (none)\nNever stop on: SystemExit\n"
                           "Silenced places: quiet.py:13\n"),
            ("continue", QUIET_END),
            ("continue", QUIET_UNCAUGHT),
        ], options=("-e", "unhandled"), status=1)

    def test_place_silenced_before_the_run_from_a_command_file(self):
        path = os.path.join(self.dir, "silence.mvdb")
        with open(path, "w") as f:
            f.write("skipexc quiet.py:13\ncontinue\n")
        code, out = run([sys.executable, "-m", "mvdb", "-x", path, "quiet.py"], self.dir)
        self.assertEqual(out, transcript(["skipexc quiet.py:13", "continue"], [
            QUIET_START,
            "Silenced exceptions raised at quiet.py:13\n",
            QUIET_END + "[end of commands: the program runs on without stopping]\n" + QUIET_UNCAUGHT]))
        self.assertEqual(code, 1)

    def test_stops_come_back_once_the_place_is_forgotten(self):
        # Another name of the file (a symbolic link) is the same place: the place is
        # forgotten under the name it was silenced with, which alone the module takes.
        link = os.path.join(self.dir, "quiet_link.py")
        if not os.path.lexists(link):
            os.symlink("quiet.py", link)
        self.session("quiet.py", [
            QUIET_START,
            ("skipexc quiet.py:13", "Silenced exceptions raised at quiet.py:13\n"),
            ("skipexc quiet_link.py:13", "Silenced exceptions raised at quiet.py:13\n"),
            ("noskipexc quiet_link.py:13", "Exceptions raised at quiet.py:13 may stop again\n"),
            ("continue", QUIET_STOP % 0),
            ("skipexc", "Silenced exceptions raised at quiet.py:13\n"),
            ("skipexc quiet.py:21", "Silenced exceptions raised at quiet.py:21\n"),
            ("noskipexc -", "Silenced places: (none)\n"),
            ("continue", QUIET_STOP % 1),
            ("continue", QUIET_STOP % 2),
            ("continue", QUIET_END),
            ("continue", QUIET_UNCAUGHT),
        ], options=("-e", "unhandled"), status=1)

    def test_place_where_the_exception_was_raised(self):
        # Reported again at its caller, the exception was still raised in fail(): that line
        # is silenced, and so the ValueError raised there later does not stop either.
        self.session("raising.py", [
            "> raising.py(1)<module>()\n-> def fail(kind):\n",
            ("continue", "--Exception-- KeyError: 'from fail'\n> raising.py(2)fail()\n"
                         "-> raise kind(\"from fail\")\n"),
            ("next", "--Return--\n> raising.py(2)fail()->None\n-> raise kind(\"from fail\")\n"),
            ("next", "--Exception-- KeyError: 'from fail'\n> raising.py(7)handled()\n-> fail(KeyError)\n"),
            ("skipexc", "Silenced exceptions raised at raising.py:2\n"),
            ("continue", "caught\n" + UNCAUGHT_VALUE_ERROR),
        ], options=("-e", "always"), status=1)

    def test_bad_commands(self):
        self.session("quiet.py", [
            QUIET_START,
            ("skipexc", "*** Not stopped at an exception: give FILE:LINE\n"),
            ("break 13", "Breakpoint 1 at quiet.py:13\n"),
            ("continue", "Breakpoint 1 at quiet.py:13: hit 1 time\n> quiet.py(13)check()\n-> raise KeyError(n)\n"),
            ("skipexc", "*** Not stopped at an exception: give FILE:LINE\n"),
            ("skipexc 13", "*** Expected FILE:LINE, not '13'\n"),
            ("skipexc quiet.py:", "*** Expected FILE:LINE, not 'quiet.py:'\n"),
            ("skipexc quiet.py:x", "*** The line must be a number, not 'x'\n"),
            ("skipexc nowhere.py:3", "*** No source file 'nowhere.py'\n"),
            ("skipexc quiet.py:3", "*** Line 3 of quiet.py is blank or a comment\n"),
            ("skipexc quiet.py:99", "*** quiet.py has no line 99 (it has 21)\n"),
            ("noskipexc", "*** noskipexc needs FILE:LINE or -\n"),
            ("noskipexc quiet.py:13", "*** No silenced place at quiet.py:13\n"),
            ("noskipexc 13", "*** Expected FILE:LINE, not '13'\n"),
            ("help noskipexc", "noskipexc FILE:LINE|-  let exceptions raised at FILE:LINE stop again; "
                               "- for every place\n"
                               "[end of commands: the program runs on without stopping]\n"
                               "total 3\n" + QUIET_UNCAUGHT),
        ], options=("-e", "unhandled"), status=1)


@unittest.skipUnless(HAS_IMPORTS, "the module has no get_new_imports yet")
class ImportsSessionTest(SessionTestCase):
    def test_modules_loaded_since_the_last_look(self):
        self.session("loops.py", [
            "> loops.py(1)<module>()\n-> import counting\n",
            ("imports", "loops.py\n"),
            ("imports", "No modules loaded since the last look.\n"),
            ("next", "> loops.py(3)<module>()\n-> first = counting.count([1, 2, 3])\n"),
            ("imports", "counting.py\n"),
            ("continue", "counted 3 and 2\nThe program exited with status 0.\n"),
        ])


@unittest.skipUnless(HAS_BREAKS, "the module has no breakpoint functions yet")
class StopImportsTest(SessionTestCase):
    def test_stops_import_nothing(self):
        # The first stop, where mvdb first reads a source file, and a stop of another
        # thread; commands that read a file not read yet, wrap text, report errors, and
        # look at threads, frames and the exception settings.
        commands = ["list", "break 5", "break counting.py:5", "help", "continue",
                    "where", "list", "threads", "thread 1", "thread 2", "p tag", "p 1/0",
                    "!tag = 'changed'", "p tag", "exceptions", "stopon KeyError", "imports",
                    "next", "continue"]
        log_path = os.path.join(self.dir, "imported.txt")
        argv = [sys.executable, "watch_imports.py", log_path] + mvdb_command(commands, "threads.py")[3:]
        code, out = run(argv, self.dir)
        self.assertIn("> threads.py(5)worker()  [thread 2 helper]\n", out)
        self.assertNotIn("*** The command failed", out)
        self.assertTrue(out.endswith("\ndone\nThe program exited with status 0.\n"), out)
        self.assertEqual(code, 0)
        with open(log_path) as f:
            self.assertEqual(f.read().split(), [])


@unittest.skipUnless(HAS_BREAKS and HAS_EXCEPTIONS and HAS_IMPORTS,
                     "the example needs breakpoints, the exception policy and new imports")
class ExampleSessionTest(unittest.TestCase):
    """The README's main job: examples/session.mvdb on examples/main.py, from the
    repository's top directory."""

    EXPECTED = """\
        > examples/main.py(3)<module>()
        -> import threading
        (mvdb) exceptions
        Stop on exceptions: unhandled
        Always stop on: (none)
        Never stop on: SystemExit
        Silenced places: (none)
        (mvdb) break helpers.py:7, value < 0
        Breakpoint 1 at examples/helpers.py:7
        (mvdb) tbreak main.py:35
        Temporary breakpoint 2 at examples/main.py:35
        (mvdb) break
        Num  Type       Disp  Enb  Where
        1    breakpoint keep  yes  examples/helpers.py:7
             stop only if value < 0
        2    breakpoint del   yes  examples/main.py:35
        (mvdb) continue
        Breakpoint 1 at examples/helpers.py:7: hit 5 times
        > examples/helpers.py(7)total()  [thread 3 worker]
        -> result += value
        (mvdb) threads
          1 MainThread: examples/main.py(26)in_thread()
        * 3 worker: examples/helpers.py(7)total()
        (mvdb) where
          examples/main.py(17)worker()
        -> job.total = helpers.total(job.values)
        > examples/helpers.py(7)total()
        -> result += value
        (mvdb) p value, result
        (-9, 4)
        (mvdb) !value = -10
        (mvdb) thread 1
        Thread 1 MainThread
        > examples/main.py(26)in_thread()
        -> job.done.wait()
        (mvdb) where
          examples/main.py(42)<module>()
        -> main()
          examples/main.py(34)main()
        -> totals.append(in_thread(values))
        > examples/main.py(26)in_thread()
        -> job.done.wait()
        (mvdb) p values
        [4, -9]
        (mvdb) return
        --Return--
        > examples/helpers.py(8)total()->-6  [thread 3 worker]
        -> return result
        (mvdb) next
        > examples/main.py(18)worker()  [thread 3 worker]
        -> job.done.notify()
        (mvdb) continue
        Temporary breakpoint 2 at examples/main.py:35: hit and deleted
        > examples/main.py(35)main()
        -> print("totals: %s" % totals)
        (mvdb) imports
        examples/main.py
        examples/helpers.py
        (mvdb) list
        ..30
        ..31     def main():
        ..32         totals = []
        ..33         for values in ([1, 2, 3], [4, -9]):
        ..34             totals.append(in_thread(values))
        ..35  ->     print("totals: %s" % totals)
        ..36         for amount in totals:
        ..37             helpers.check(amount)
        ..38         print("all checked")
        ..39
        ..40
        (mvdb) next
        totals: [6, -6]
        > examples/main.py(36)main()
        -> for amount in totals:
        (mvdb) next
        > examples/main.py(37)main()
        -> helpers.check(amount)
        (mvdb) step
        > examples/helpers.py(12)check()
        -> if amount < 0:
        (mvdb) p amount
        6
        (mvdb) continue
        --Exception-- ValueError: negative amount: -6
        > examples/helpers.py(13)check()
        -> raise ValueError("negative amount: %d" % amount)
        (mvdb) where
          examples/main.py(42)<module>()
        -> main()
          examples/main.py(37)main()
        -> helpers.check(amount)
        > examples/helpers.py(13)check()
        -> raise ValueError("negative amount: %d" % amount)
        (mvdb) p amount
        -6
        (mvdb) continue
        Traceback (most recent call last):
          File "examples/main.py", line 42, in <module>
            main()
        [3.13]    ~~~~^^
          File "examples/main.py", line 37, in main
            helpers.check(amount)
        [3.13]    ~~~~~~~~~~~~~^^^^^^^^
          File "examples/helpers.py", line 13, in check
            raise ValueError("negative amount: %d" % amount)
        ValueError: negative amount: -6
        The program exited with status 1.
        """

    def test_the_example_session(self):
        argv = [sys.executable, "-m", "mvdb", "-x", "examples/session.mvdb", "examples/main.py"]
        code, out = run(argv, REPO)
        self.maxDiff = None
        self.assertEqual(out, this_interpreter(textwrap.dedent(self.EXPECTED).replace("..", "  ")))
        self.assertEqual(code, 1)


class CommandLineTest(SessionTestCase):
    def test_errors(self):
        cases = [
            # arguments, exit status, start of the message
            (["-c", "continue", "missing.py"], 2,
             "mvdb: cannot read the script missing.py: No such file or directory"),
            (["-x", "missing.txt", "prog.py"], 2,
             "mvdb: cannot read the command file missing.txt: No such file or directory"),
            (["-e", "sometimes", "prog.py"], 2, "usage: python -m mvdb"),
            ([], 2, "usage: python -m mvdb"),
            (["-c", "continue", "broken.py"], 1, "mvdb: cannot compile broken.py: "),
        ]
        with open(os.path.join(self.dir, "broken.py"), "w") as f:
            f.write("x = (\n")
        for args, status, message in cases:
            code, out = run([sys.executable, "-m", "mvdb"] + args, self.dir)
            self.assertEqual(code, status, (args, out))
            self.assertTrue(out.startswith(message), (args, out))

    def test_module_found_beside_the_package_or_missing(self):
        # A copy of the package with no module directory given: it looks in build/python
        # next to its own directory.
        top = os.path.join(self.dir, "copy")
        shutil.copytree(os.path.join(REPO, "mvdb"), os.path.join(top, "mvdb"),
                        ignore=shutil.ignore_patterns("*.pyc", "__pycache__"))
        env = child_env(PYTHONPATH=top, MORVANTILE_MODULE_DIR="")
        argv = [sys.executable, "-m", "mvdb", "-e", "never", "-c", "continue", os.path.join(self.dir, "prog.py")]
        try:
            code, out = run(argv, top, env)
            self.assertEqual(code, 2, out)
            self.assertIn("mvdb: cannot load morvantile%d%dcyg from " % sys.version_info[:2], out)
            os.mkdir(os.path.join(top, "build"))
            os.symlink(MODULE_DIR, os.path.join(top, "build", "python"))
            code, out = run(argv, top, env)
            self.assertEqual(code, 0, out)
            self.assertTrue(out.endswith("total 5\nthe end\nThe program exited with status 0.\n"), out)
        finally:
            shutil.rmtree(top)

    def test_command_file_and_commands_in_order(self):
        path = os.path.join(self.dir, "cmds.txt")
        with open(path, "w") as f:
            f.write("# a comment, then a blank line\n\nnext\n  next  \n")
        argv = [sys.executable, "-m", "mvdb", "-e", "never", "-c", "step", "-x", path, "-c", "where", "prog.py"]
        code, out = run(argv, self.dir)
        self.assertEqual(code, 0, out)
        self.assertEqual(out, transcript(["step", "next", "next", "where"], [
            PROG_START,
            "> prog.py(4)<module>()\n-> def inner(x):\n",
            "> prog.py(9)<module>()\n-> def outer(x):\n",
            "> prog.py(15)<module>()\n-> def finish(how):\n",
            "> prog.py(15)<module>()\n-> def finish(how):\n"
            "[end of commands: the program runs on without stopping]\n"
            "total 5\nthe end\nThe program exited with status 0.\n"]))


    def test_output_whose_reader_has_gone(self):
        # The reader takes the output until the program waits for input, and then goes. The
        # session ends at the stop it can no longer show: the program goes on as it does
        # without the debugger, and its own writes to the output fail there as they would.
        for args in [[], ["more"]]:
            ends = []
            for argv in [[sys.executable, "piped.py"] + args,
                         mvdb_command(["break 6", "continue", "p 1"], "piped.py", args)]:
                child = subprocess.Popen(argv, cwd=self.dir, env=child_env(), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                while child.stdout.readline() not in (b"ready\n", b""):
                    pass
                child.stdout.close()
                child.stdin.write(b"go\n")
                child.stdin.close()
                # The interpreter names the script as mvdb does, relative, up to 3.8 only.
                errors = child.stderr.read().decode("utf-8").replace(os.path.join(self.dir, ""), "")
                child.stderr.close()
                ends.append((errors, child.wait()))
            self.assertEqual(ends[1], ends[0], args)
            self.assertEqual(ends[0][1], 1 if args else 0)


def controlling_terminal():
    """In the child: a session of its own whose controlling terminal is its standard input,
    so that the terminal's interrupt key sends it SIGINT."""
    import fcntl
    import termios
    default_sigint()
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal(object):
    """The master side of a pseudo-terminal whose other side is a child's terminal."""

    TIMEOUT = 60  # seconds for the whole session; reached only when something is broken

    def __init__(self, argv, cwd, env):
        import pty
        self.master, slave = pty.openpty()
        self.child = subprocess.Popen(argv, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                                      close_fds=True, preexec_fn=controlling_terminal)
        os.close(slave)
        self.deadline = time.time() + self.TIMEOUT
        self.seen = b""

    def read_until(self, text):
        """Everything the child wrote up to and including text, which it must write."""
        wanted = text.replace("\n", "\r\n").encode("ascii")  # the terminal ends lines with CR LF
        while wanted not in self.seen:
            left = self.deadline - time.time()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError("no %r from the debugger; it wrote: %r" % (text, self.seen))
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # the child has closed the terminal
                chunk = b""
            if not chunk:
                raise AssertionError("the debugger ended before %r; it wrote: %r" % (text, self.seen))
            self.seen += chunk
        end = self.seen.index(wanted) + len(wanted)
        part, self.seen = self.seen[:end], self.seen[end:]
        return part.decode("utf-8").replace("\r\n", "\n")

    def read_to_end(self):
        """Everything the child writes until it closes the terminal."""
        rest = b""
        while True:
            left = self.deadline - time.time()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError("the debugger did not end; it wrote: %r" % (self.seen + rest))
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # the child has closed the terminal
                chunk = b""
            if not chunk:
                break
            rest += chunk
        rest, self.seen = self.seen + rest, b""
        return rest.decode("utf-8").replace("\r\n", "\n")

    def type(self, keys):
        for key in keys:  # one key at a time, as a person types
            os.write(self.master, key.encode("ascii"))

    def wait_until_no_thread_runs(self):
        """Returns once every thread of the child sleeps in the system (a sleep, a read, a
        lock): then no thread runs Python code, nor can until something wakes one."""
        tasks = "/proc/%d/task" % self.child.pid
        while time.time() < self.deadline:
            states = []
            for task in os.listdir(tasks):
                try:
                    with open(os.path.join(tasks, task, "stat")) as f:
                        states.append(f.read().rsplit(")", 1)[1].split()[0])
                except IOError:  # the task has just ended
                    pass
            if states and all(state == "S" for state in states):
                return
        raise AssertionError("the program's threads did not all come to wait")

    def close(self):
        os.close(self.master)
        if self.child.poll() is None:
            self.child.kill()
        self.child.wait()


def interpreter_has_readline():
    try:
        import readline  # noqa: F401
        return True
    except ImportError:
        return False


class InteractiveSessionTest(SessionTestCase):
    PROMPT = "(mvdb) "

    def test_typed_session_with_line_editing(self):
        term = Terminal([sys.executable, "-m", "mvdb", "-e", "never", "prog.py"], self.dir,
                        child_env(TERM="dumb"))
        try:
            self.assertIn("> prog.py(1)<module>()\n-> import sys\n", term.read_until(self.PROMPT))
            # A slip corrected with backspace.
            term.type("nxt\x7f\x7fext\r")
            self.assertIn("> prog.py(4)<module>()\n", term.read_until(self.PROMPT))
            # An empty line repeats the last command.
            term.type("\r")
            self.assertIn("> prog.py(9)<module>()\n", term.read_until(self.PROMPT))
            term.type("p 2 * 21\r")
            self.assertIn("42\n", term.read_until(self.PROMPT))
            if interpreter_has_readline():
                # The previous line from the history, edited.
                term.type("\x1b[A\x7f\x7f3\r")
                self.assertIn("\n6\n", term.read_until(self.PROMPT))
            term.type("oops\r")
            self.assertIn("*** Unknown command 'oops'", term.read_until(self.PROMPT))
            # End of input at the prompt quits: the rest of the program does not run.
            term.type("\x04")
            rest = term.read_to_end()
            self.assertNotIn("total", rest)
            self.assertEqual(term.child.wait(), 0)
        finally:
            term.close()

    def start(self, script, env=None):
        term = Terminal([sys.executable, "-m", "mvdb", "-e", "never", script], self.dir, env or child_env(TERM="dumb"))
        self.addCleanup(term.close)
        term.read_until(self.PROMPT)
        return term

    def test_ctrl_c_cancels_the_line_without_readline(self):
        # Without readline the terminal's own line editing reads the line, and the
        # interrupt key ends it as cancelled.
        hide = os.path.join(self.dir, "no_readline")
        if not os.path.isdir(hide):
            os.mkdir(hide)
            with open(os.path.join(hide, "readline.py"), "w") as f:
                f.write("raise ImportError('no readline here')\n")
        env = child_env(TERM="dumb")
        env["PYTHONPATH"] = os.pathsep.join([hide, env["PYTHONPATH"]])
        term = self.start("prog.py", env)
        term.type("p 2 +\x03")
        self.assertTrue(term.read_until(self.PROMPT).endswith("\n" + self.PROMPT))
        term.type("p 6 * 7\r")
        self.assertIn("p 6 * 7\n42\n", term.read_until(self.PROMPT))
        term.type("\x04")
        self.assertNotIn("total", term.read_to_end())
        self.assertEqual(term.child.wait(), 0)

    def pause_the_spinning(self, script):
        """Starts script, lets it run into its loop and presses Ctrl-C: the terminal and what
        the pause printed."""
        term = self.start(script)
        term.type("continue\r")
        term.read_until("spinning\n")
        term.type("\x03")
        # The terminal may echo the key after the debugger has answered it.
        out = term.read_until(self.PROMPT).replace("^C", "")
        self.assertIn("--Interrupted--\n> %s(" % script, out)
        return term, out

    def cancel_a_line_then_print_limit(self, term):
        term.type("p 2 +\x03")
        term.read_until(self.PROMPT)
        term.type("p limit\r")
        self.assertIn("p limit\n[None]\n", term.read_until(self.PROMPT))

    def end_the_spinning(self, term):
        """Lets the spinning loop end after five more turns and the program finish."""
        term.type("!limit[0] = n + 5\r")
        term.read_until(self.PROMPT)
        term.type("continue\r")
        rest = term.read_to_end()
        self.assertIn("spun ", rest)
        self.assertTrue(rest.endswith("The program exited with status 0.\n"), rest)
        self.assertEqual(term.child.wait(), 0)

    def test_ctrl_c_pauses_a_loop_of_the_main_thread(self):
        # The program runs its loop: Ctrl-C stops it where it is, through the module.
        term, out = self.pause_the_spinning("spin_main.py")
        self.assertIn(")<module>()\n", out)
        # At the prompt, Ctrl-C cancels the line being typed, and only that.
        self.cancel_a_line_then_print_limit(term)
        # Ctrl-C while a command runs interrupts the command. (A loop of Python code: the
        # interpreter may hold a signal back until a blocking call that had just begun ends.)
        term.type("!exec('print(\"busy\")\\nwhile True: pass')\r")
        term.read_until("busy\n")
        term.type("\x03")
        self.assertIn("*** Interrupted\n", term.read_until(self.PROMPT))
        # So is a command that waits in a system call (one that the program's own calls
        # go on with on Python 2).
        term.type("!import os; print('reading'); os.read(os.pipe()[0], 1)\r")
        term.read_until("reading\n")
        term.wait_until_no_thread_runs()
        term.type("\x03")
        self.assertIn("*** Interrupted\n", term.read_until(self.PROMPT))
        self.end_the_spinning(term)

    def test_ctrl_c_pauses_a_loop_of_another_thread(self):
        # The main thread waits in join(): the loop's own thread pauses itself.
        term, out = self.pause_the_spinning("spin_thread.py")
        self.assertIn(")spin()  [thread 2 spinner]\n", out)
        # The program's threads, and only they: not the debugger's watcher.
        term.type("threads\r")
        listed = term.read_until(self.PROMPT).splitlines()[1:-1]
        self.assertEqual([row[:12] for row in listed], ["  1 MainThre", "* 2 spinner:"], listed)
        # Ctrl-C at this thread's prompt cancels the line; it does not reach the main
        # thread, where it would end the program later.
        self.cancel_a_line_then_print_limit(term)
        self.end_the_spinning(term)

    def test_ctrl_c_pauses_a_thread_as_deep_as_it_goes(self):
        # The pause is taken at the deepest frame the thread reaches, and the stop works there.
        term, out = self.pause_the_spinning("deep_thread.py")
        self.assertIn(")down()  [thread 2 deep]\n", out)
        term.type("p n\r")
        self.assertIn("p n\n0\n", term.read_until(self.PROMPT))
        term.type("!limit[0] = 1\r")
        term.read_until(self.PROMPT)
        term.type("continue\r")
        self.assertTrue(term.read_to_end().endswith("\ndone\nThe program exited with status 0.\n"))
        self.assertEqual(term.child.wait(), 0)

    def test_ctrl_c_with_a_forked_child(self):
        # Nothing is debugged in a child process: there SIGINT is the program's own, as
        # without the debugger, and the child ends with KeyboardInterrupt. The debugged
        # process alone pauses, once its wait for the child returns.
        term = self.start("forking.py")
        term.type("continue\r")
        term.read_until("the child waits\n")
        term.wait_until_no_thread_runs()
        term.type("\x03")
        out = term.read_until(self.PROMPT).replace("^C", "")
        self.assertEqual(out.count("--Interrupted--"), 1, out)
        self.assertIn("\n> forking.py(13)<module>()\n", out)
        term.type("continue\r")
        rest = term.read_to_end()
        self.assertTrue(rest.endswith("\nthe child ended with status 3\nThe program exited with status 0.\n"), rest)
        self.assertEqual(term.child.wait(), 0)

    def test_ctrl_c_while_no_thread_runs_python_code(self):
        # Ctrl-C is acknowledged at once, though no thread can stop before its wait ends;
        # the first thread to run the program's code again stops there, and no pause is
        # lost. A sleep outlasts the test: there only the acknowledgement is looked at
        # (Python 2 ends the main thread's sleep on the signal). The other waits the test
        # ends once Ctrl-C has been acknowledged: the call returns what it would have
        # returned without Ctrl-C (Python 2 retries no call that a signal interrupts).
        for who, what in [("main", "sleep"), ("thread", "sleep"), ("main", "read"), ("thread", "read"),
                          ("main", "waitpid"), ("main", "recv")]:
            try:
                self.pause_while_waiting(who, what)
            except AssertionError as exc:
                raise AssertionError("%s waits in a %s: %s" % (who, what, exc))

    def pause_while_waiting(self, who, what):
        import socket
        gate = os.path.join(self.dir, "gate")
        listener = None
        if what in ("read", "waitpid"):
            os.mkfifo(gate)
        elif what == "recv":
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(gate)
            listener.listen(1)
        term = Terminal([sys.executable, "-m", "mvdb", "-e", "never", "waiting.py", who, what, gate],
                        self.dir, child_env(TERM="dumb"))
        try:
            term.read_until(self.PROMPT)
            term.type("continue\r")
            term.read_until("waiting\n")
            term.wait_until_no_thread_runs()
            term.type("\x03")
            term.read_until("--Interrupted--\n")
            if what == "sleep":
                return
            if what == "recv":
                connection = listener.accept()[0]
                connection.sendall(b"x")
                connection.close()
            else:
                writer = os.open(gate, os.O_WRONLY | os.O_NONBLOCK)
                os.write(writer, b"x")
                os.close(writer)
            out = term.read_until(self.PROMPT).replace("^C", "")
            where = "> waiting.py(28)wait()" + ("  [thread 2 waiter]" if who == "thread" else "")
            self.assertTrue(out.startswith(where + "\n-> return data\n"), out)
            term.type("p data\r")
            self.assertIn("p data\n%r\n" % (0 if what == "waitpid" else b"x"), term.read_until(self.PROMPT))
            term.type("continue\r")
            rest = term.read_to_end()
            self.assertIn("woke with ", rest)
            self.assertTrue(rest.endswith("The program exited with status 0.\n"), rest)
            self.assertEqual(term.child.wait(), 0)
        finally:
            term.close()
            if listener is not None:
                listener.close()
            if what != "sleep":
                os.remove(gate)


if __name__ == "__main__":
    unittest.main()
