"""The debug server's part: hands the module its callbacks, runs the program traced, installs
the thread hooks, and at every stop reports where the program is and runs the command loop.

The module calls the stop callbacks on the stopped thread while it holds its mutex, so the
command loop runs inside the callback; the stepping functions called there set what the
stopped thread does once the callback returns."""
from __future__ import print_function

import dis
import linecache
import os
import signal
import sys
import threading
# linecache reads source files through tokenize, which from 3.13 on it imports at its first
# read, a stop's: imported now, as ctypes is below.
import tokenize  # noqa: F401
import traceback

try:
    import ctypes  # imported now: a thread stopped in the debugger must not wait for an import
except ImportError:
    ctypes = None

from mvdb import DEFAULT_IMPORT, PACKAGE_DIR, broken_pipe, builtins_module, canonical, count, display_name
from mvdb import commands, terminal


def safely(function, value):
    """function(value), or a note of what it raised: the program's objects decide what
    their str and repr do."""
    try:
        return function(value)
    except Exception as exc:
        return "<%s raised %s>" % (function.__name__, type(exc).__name__)


def exception_instance(etype, value):
    """The exception an exception event reports, as the interpreter shows it. On 2.7 the event
    can carry the raw value that C code set (the key of a KeyError, a tuple of arguments):
    for a built-in exception type that value is made the instance the interpreter would make
    of it before printing it. Another type's constructor is the program's code, which a report
    does not run: its raw value stays."""
    if value is None or isinstance(value, BaseException):
        return value
    if not (isinstance(etype, type) and issubclass(etype, BaseException)
            and etype.__module__ in ("exceptions", "builtins")):
        return value
    try:
        return etype(*value) if isinstance(value, tuple) else etype(value)
    except Exception:
        return value


def describe_exception(etype, value):
    """"Type: message" for an exception type and its value, which an exception event may
    still carry as the raw value that was raised."""
    value = exception_instance(etype, value)
    name = getattr(etype, "__name__", str(etype))
    if value is None:
        text = ""
    elif isinstance(value, tuple) and not isinstance(value, BaseException):
        text = ", ".join(safely(str, item) for item in value)
    else:
        text = safely(str, value)
    return "%s: %s" % (name, text) if text else name


def shown_file_names(summary):
    """Every frame of a traceback summary and of the exceptions chained to it named as mvdb
    names files. The source lines are read already: they stay those of the real files."""
    seen = set()
    todo = [summary]
    while todo:
        te = todo.pop()
        if te is None or id(te) in seen:
            continue
        seen.add(id(te))
        for frame in te.stack:
            frame.filename = display_name(canonical(frame.filename))
        todo.extend([te.__cause__, te.__context__])
        todo.extend(getattr(te, "exceptions", None) or ())  # exception groups


def chained_exceptions(value):
    """An exception and those chained to it (causes, contexts, members of a group), each once."""
    group = getattr(builtins_module, "BaseExceptionGroup", ())
    seen = set()
    todo = [value]
    while todo:
        exc = todo.pop()
        if exc is None or id(exc) in seen:
            continue
        seen.add(id(exc))
        yield exc
        todo.extend([exc.__cause__, exc.__context__])
        if isinstance(exc, group):
            todo.extend(exc.exceptions)


def end_as_interrupted():
    """Ends mvdb as the interpreter ends a program that an uncaught KeyboardInterrupt has
    ended: on Python 3 only the interpreter's own handling of it ends the process by SIGINT,
    once the exit's work is done (threads waited for, atexit functions run, files written
    out). The program's exception is reported already: a KeyboardInterrupt goes out to the
    interpreter, whose report of it goes to a hook that prints nothing and puts back what
    the report changes."""
    names = ("excepthook", "last_type", "last_value", "last_traceback", "last_exc")
    saved = dict((name, getattr(sys, name)) for name in names if hasattr(sys, name))

    def put_back(etype, value, tb):
        for name in names:
            if name in saved:
                setattr(sys, name, saved[name])
            elif hasattr(sys, name):
                delattr(sys, name)

    sys.excepthook = put_back
    raise KeyboardInterrupt()


def same_file(one, other):
    """Whether two names denote one file (a file that is gone only as the same name)."""
    if one == other:
        return True
    try:
        return os.path.samefile(one, other)
    except OSError:
        return False


# Whose code a frame runs (Debugger.code_kind).
PROGRAM, LIBRARY, THREADING, DEBUGGER = range(4)


class Stop(object):
    """One stop reported by the module, on the thread that runs the command loop."""

    def __init__(self, kind, frame, arg, tid, thread):
        self.kind = kind  # "line", "return" or "exception"
        self.frame = frame
        self.arg = arg  # return value, exception triple or None
        self.tid = tid
        self.thread = thread


class Debugger(object):
    def __init__(self, module, script_commands=None, exception_mode="unhandled"):
        self.m = module
        self.out = sys.stdout
        # None: interactive. A list: the commands still to run, in order.
        self.script_commands = script_commands
        self.exception_mode = commands.MODES[exception_mode]
        self.main_thread = threading.current_thread()
        self.script = None
        self.program_done = False  # the main script has ended: stops of the main thread are over
        self.detached = False
        self.quitting = False
        self.quit_thread = None  # the thread whose stop was quit
        # quit at another thread's stop ends the main thread through SIGINT (see quit()).
        self.sigint_handler = None  # the debugger's own, while it is installed
        self.sigint_previous = None
        self.main_interruptible = False  # the main thread runs the program or waits for its threads
        self.interrupting = False  # quit is about to interrupt the main thread
        self.interrupt_done = threading.Event()
        self.main_interrupt_pending = False  # quit has sent its SIGINT to the main thread
        self.main_interrupted = False  # and the main thread has taken it
        self.last_command = ""
        self.output_lost = False  # the reader of the session's output has gone
        # Breakpoints: the files given to set_break, and where each id was (to report
        # temporary breakpoints once they are gone).
        self.bp_files = set()
        self.bp_places = {}
        self.pending_retired = []
        self.pending_changed = []
        # Places where no exception stops, in the order silenced: (file name exactly as given
        # to ignore_exception_loc, line). The module removes a place only under that name.
        self.silenced = []
        # Threads: thread id -> (number, threading.Thread or None), numbers in start order.
        self.thread_numbers = {}
        self.next_thread_number = 1
        self.resumed_by = {}  # thread id -> the command that last resumed the thread
        self.reported_tb = {}  # thread id -> traceback of the last exception reported
        self.threading_files = set([canonical(threading.__file__)])
        self.library_dir = os.path.dirname(canonical(threading.__file__)) + os.sep
        self.thread_codes = {}
        # Non-daemon threads in the bootstrap wrapper, per process id (see
        # _install_thread_wrapper).
        self.endings = {}
        self.endings_lock = threading.Condition(threading.Lock())
        self._kinds = {}
        # Interactive sessions read from the terminal, where Ctrl-C pauses the program.
        self.terminal = terminal.Terminal(self) if script_commands is None else None
        self.main_command_running = False  # a command of a stop of the main thread runs
        self.interrupted = False  # an uncaught KeyboardInterrupt ends the program (on Python 3)

    # Output ---------------------------------------------------------------------------
    def say(self, text=""):
        """Writes a line of the session. Once its reader has gone (a pipe into a program that
        has ended), the session says no more, and ends at its next prompt."""
        if self.output_lost:
            return
        try:
            self.out.write(text + "\n")
            self.out.flush()
        except EnvironmentError as exc:
            if not broken_pipe(exc):
                raise
            self.output_lost = True

    def has(self, name):
        return hasattr(self.m, name)

    # Files and frames -------------------------------------------------------------------
    def code_kind(self, frame):
        """Whose code a frame runs: PROGRAM, LIBRARY (the standard library's, installed
        packages aside), THREADING or DEBUGGER."""
        filename = frame.f_code.co_filename
        kind = self._kinds.get(filename)
        if kind is None:
            name = canonical(filename)
            if name.startswith(PACKAGE_DIR + os.sep):
                kind = DEBUGGER
            elif name in self.threading_files:
                kind = THREADING
            elif name.startswith("<frozen ") or self._in_library(name):
                kind = LIBRARY
            else:
                kind = PROGRAM
            self._kinds[filename] = kind
        return kind

    def _in_library(self, name):
        if not name.startswith(self.library_dir):
            return False
        top = name[len(self.library_dir):].split(os.sep, 1)[0]
        return top not in ("site-packages", "dist-packages")

    def is_hidden(self, frame):
        """Frames of the debugger itself and those run for the threading machinery (see
        serves_threading) are not the program's: no stop is shown in them, a pause is not
        taken there, and listings leave them out."""
        return self.code_kind(frame) == DEBUGGER or self.serves_threading(frame)

    def serves_threading(self, frame):
        """Whether a frame runs for the threading machinery: its own code, or library code
        that it calls for its own ends (as _weakrefset keeping the set of threads), which
        is no more the program's than the machinery itself. What the machinery calls of
        the program's code (a thread's target, a callback) is the program's, and so is
        library code that the bootstrap runs as a thread's target."""
        kind = self.code_kind(frame)
        if kind == THREADING:
            return True
        while kind == LIBRARY:
            frame = frame.f_back
            if frame is None:
                return False
            kind = self.code_kind(frame)
        return kind == THREADING and self._machinery_call(frame)

    def _machinery_call(self, frame):
        """Whether library code that a frame of the threading module calls runs for the
        machinery: the bootstrap calls the thread's own code."""
        return frame.f_code not in self.thread_codes

    def user_stack(self, frame):
        """The program's frames from frame outward, innermost first. The frames of the
        threading machinery (see serves_threading) are passed over wherever they are:
        between two frames of the program, where the machinery calls the program's code,
        they are no end of the stack. The debugger's frames end it: what runs them is not
        the program."""
        chain = []
        while frame is not None and self.code_kind(frame) != DEBUGGER:
            chain.append(frame)
            frame = frame.f_back
        frames = []
        serving = False  # library code met here runs for the machinery
        for frame in reversed(chain):
            kind = self.code_kind(frame)
            if kind == THREADING:
                serving = self._machinery_call(frame)
            elif kind == PROGRAM:
                serving = False
                frames.append(frame)
            elif not serving:
                frames.append(frame)
        frames.reverse()
        return frames

    def frame_file(self, frame):
        try:
            return canonical(self.m.get_frame_file(frame))
        except Exception:
            return canonical(frame.f_code.co_filename)

    def location(self, frame, value_text=""):
        return "%s(%d)%s()%s" % (display_name(self.frame_file(frame)), frame.f_lineno,
                                  frame.f_code.co_name, value_text)

    def source_line(self, frame):
        return linecache.getline(self.frame_file(frame), frame.f_lineno, frame.f_globals).strip()

    # Threads ---------------------------------------------------------------------------
    def register_thread(self, thread):
        number = self.next_thread_number
        self.next_thread_number += 1
        self.thread_numbers[self.m.get_current_tstate_id()] = (number, thread)
        return number

    def thread_entry(self, tid):
        """(number, threading.Thread or None) of a thread id; a thread the debugger has not
        seen start gets the next number."""
        entry = self.thread_numbers.get(tid)
        if entry is None:
            ident = self.m.get_thread_ident_for_tstate_id(tid)
            match = [t for t in threading.enumerate() if t.ident == ident]
            entry = (self.next_thread_number, match[0] if match else None)
            self.next_thread_number += 1
            self.thread_numbers[tid] = entry
        return entry

    def thread_label(self, tid):
        number, thread = self.thread_entry(tid)
        return "%d %s" % (number, thread.name if thread is not None else "(unknown)")

    def thread_frame(self, tid):
        """Where a thread is: the frame of the event it waits at, else the frame the
        interpreter reports for it."""
        try:
            frame = self.m.get_curr_frame(tid)
        except IndexError:
            return None
        if frame is None:
            frame = sys._current_frames().get(self.m.get_thread_ident_for_tstate_id(tid))
        return frame

    def _install_thread_wrapper(self):
        """thread_exiting at the end of every thread, from a wrapper of the threading
        bootstrap; the wrapper also numbers threads in the order they start."""
        cls = threading.Thread
        name = "_bootstrap_inner" if "_bootstrap_inner" in cls.__dict__ else "_Thread__bootstrap_inner"
        original = cls.__dict__[name]
        debugger = self

        def bootstrap_inner(thread):
            pid = None if thread.daemon else debugger._ending_begins()
            try:
                debugger.register_thread(thread)
                try:
                    original(thread)
                finally:
                    debugger._thread_ending()
            finally:
                if pid is not None:
                    debugger._ending_ends(pid)

        setattr(cls, name, bootstrap_inner)
        # Python 2's join() returns once the thread is marked stopped, which the original
        # does before the wrapper's end has run; the interpreter's exit, which waits for
        # the threads with join(), could then tear the modules down under that end. The
        # exit's wait also waits for the wrappers of the threads it waited for.
        shutdown = threading._shutdown

        def wait_for_threads():
            shutdown()
            debugger._wait_for_endings()

        threading._shutdown = wait_for_threads
        # Their exception handlers are the threading machinery's, not the program's.
        for fn in (original, bootstrap_inner, cls.__dict__.get("_bootstrap"),
                   cls.__dict__.get("_Thread__bootstrap"), cls.__dict__.get("run")):
            code = getattr(fn, "__code__", None)
            if code is not None:
                self.thread_codes[code] = 1

    def _ending_begins(self):
        """Counts a thread that the exit waits for; answers the process it is counted in."""
        pid = os.getpid()
        with self.endings_lock:
            self.endings[pid] = self.endings.get(pid, 0) + 1
        return pid

    def _ending_ends(self, pid):
        with self.endings_lock:
            self.endings[pid] -= 1
            self.endings_lock.notify_all()

    def _wait_for_endings(self):
        """Waits until the wrappers of every thread the exit waits for have ended. Once the
        interpreter has joined them, that is only their last few lines. Counted per
        process: in a fork child the parent's other threads never end (and the thread
        that forked is not waited for there)."""
        with self.endings_lock:
            while self.endings.get(os.getpid(), 0) > 0:
                self.endings_lock.wait()

    def _thread_ending(self):
        tid = self.m.get_current_tstate_id()
        sys.settrace(None)
        self.m.thread_exiting()
        self.thread_numbers.pop(tid, None)
        self.resumed_by.pop(tid, None)
        self.reported_tb.pop(tid, None)

    # Callbacks of the module ------------------------------------------------------------
    def install_thread_hooks_cb(self, flag):
        threading.settrace(self.m.bootstrap_new_thread if flag else None)

    def idle_cb(self):
        pass

    def quit_cb(self):
        pass

    def line_cb(self, frame, changed):
        self._stopped("line", frame, None, changed)

    def return_cb(self, frame, value, changed):
        self._stopped("return", frame, value, changed)

    def exception_cb(self, frame, exc_info, changed):
        self._stopped("exception", frame, exc_info, changed)

    def _stopped(self, kind, frame, arg, changed):
        self._take_changes(changed)
        thread = threading.current_thread()
        if self.detached or self.quitting or (thread is self.main_thread and self.program_done):
            self.m.continue_run()
            return
        if self.is_hidden(frame):
            # Not the program's code: the thread goes on with the stepping state it has.
            # A step goes on through the hidden code to the program's next event: where
            # the hidden code returns to the program, or calls the program's code.
            return
        tid = self.m.get_current_tstate_id()
        if kind == "exception":
            if self.resumed_by.get(tid) == "continue" and self._reported_before(tid, arg[2]):
                # The exception reported at an inner frame, passing through this one.
                return
            self.reported_tb[tid] = arg[2]
        stop = Stop(kind, frame, arg, tid, thread)
        if self.terminal is None:
            self.report(stop)
            commands.CommandLoop(self, stop).run()
            return
        self.terminal.stop_begins()
        try:
            self.report(stop)
            if thread is not self.main_thread:
                self.terminal.hold()
                try:
                    commands.CommandLoop(self, stop).run()
                finally:
                    self.terminal.release()
            else:
                commands.CommandLoop(self, stop).run()
        finally:
            self.terminal.stop_ends()

    def _reported_before(self, tid, tb):
        last = self.reported_tb.get(tid)
        while tb is not None:
            if tb is last:
                return True
            tb = tb.tb_next
        return False

    # Reports ---------------------------------------------------------------------------
    def _take_changes(self, changed):
        retired, updated = changed
        self.pending_retired.extend(retired)
        for entry in updated:
            self.pending_changed = [e for e in self.pending_changed if e[2] != entry[2]]
            self.pending_changed.append(entry)

    def report_changes(self):
        for number in self.pending_retired:
            filename, line = self.bp_places.get(number, ("?", 0))
            self.say("Temporary breakpoint %d at %s:%d: hit and deleted" % (number, display_name(filename), line))
        for filename, line, number, enabled, temporary, cond, ignore, hits in self.pending_changed:
            text = "Breakpoint %d at %s:%d: hit %s" % (number, display_name(filename), line, count(hits, "time"))
            if ignore > 0:
                text += ", will ignore the next %s" % count(ignore, "hit")
            self.say(text)
        self.pending_retired = []
        self.pending_changed = []

    def report(self, stop):
        self.report_changes()
        value_text = ""
        if stop.kind == "exception":
            self.say("--Exception-- " + describe_exception(stop.arg[0], stop.arg[1]))
        elif stop.kind == "return":
            self.say("--Return--")
            value_text = "->" + safely(repr, stop.arg)
        where = "> " + self.location(stop.frame, value_text)
        if stop.thread is not self.main_thread:
            where += "  [thread %s]" % self.thread_label(stop.tid)
        self.say(where)
        self.say("-> " + self.source_line(stop.frame))

    def program_traceback(self, tb, value=None):
        """An uncaught exception's traceback from the first of the program's frames to the
        last: the debugger's frames that lead to the program's are not the program's, nor
        are those that the program's lead to (mvdb's SIGINT handler, through which the
        interpreter's KeyboardInterrupt reaches the program). Python 3 cuts those off the
        traceback and the tracebacks of the exceptions chained to value; 2.7's tracebacks
        cannot be cut, and keep them (see program_length)."""
        while tb is not None and self.is_hidden(tb.tb_frame):
            tb = tb.tb_next
        if sys.version_info[0] >= 3:
            self._cut_after_program(tb)
            for exc in chained_exceptions(value):
                if exc is not value:
                    self._cut_after_program(exc.__traceback__)
        return tb

    def _cut_after_program(self, tb):
        length = self.program_length(tb)
        if length:
            for _ in range(length - 1):
                tb = tb.tb_next
            tb.tb_next = None

    def program_length(self, tb):
        """How many entries of tb there are up to the last that runs no code of the
        debugger's own."""
        length = n = 0
        while tb is not None:
            n += 1
            if self.code_kind(tb.tb_frame) != DEBUGGER:
                length = n
            tb = tb.tb_next
        return length

    def report_uncaught(self, etype, value, tb):
        """An uncaught exception, as the interpreter's own hook prints it (with the lines
        that point at the failing expression, and the exceptions chained to it), with the
        program's frames only (see program_traceback); file names as mvdb shows them."""
        tb = self.program_traceback(tb, value)
        if hasattr(traceback, "TracebackException"):
            summary = traceback.TracebackException(etype, value, tb)
            shown_file_names(summary)
            text = "".join(summary.format())
        else:
            frames = [(display_name(canonical(filename)), lineno, name, line)
                      for filename, lineno, name, line in traceback.extract_tb(tb, self.program_length(tb))]
            text = "".join((["Traceback (most recent call last):\n"] if frames else [])
                           + traceback.format_list(frames) + traceback.format_exception_only(etype, value))
        self.write_error(text)

    def write_error(self, text):
        """Text on stderr, where the interpreter reports, after what mvdb has printed."""
        self.out.flush()
        sys.stderr.write(text)
        sys.stderr.flush()

    # Breakpoints -----------------------------------------------------------------------
    def all_breaks(self):
        """Every breakpoint as (id, file, line, enabled, temporary, cond, ignore, hits), by id."""
        found = []
        for filename in self.bp_files:
            for line, number, enabled, temporary, cond, ignore, hits in self.m.get_file_breaks(filename):
                found.append((number, filename, line, enabled, temporary, cond, ignore, hits))
        return sorted(found)

    # Silenced places ---------------------------------------------------------------------
    def silenced_place(self, filename, line):
        """The silenced place at that line of that file, under whatever name it was
        silenced, or None."""
        for place in self.silenced:
            if place[1] == line and same_file(place[0], filename):
                return place
        return None

    # Ending --------------------------------------------------------------------------------
    def detach(self):
        """Lets the program run on to its end without the debugger."""
        self.detached = True
        self.m.stop_trace()
        self.m.continue_run()

    def quit(self):
        """Ends the program as sys.exit() would: SystemExit, raised from the stop callback,
        ends tracing of the stopped thread and reaches the program where it stopped. At a
        stop of another thread that ends only that thread, so the main thread is made to
        raise SystemExit too, wherever it is. That comes first, before debugging stops: on
        Python 2.7 the main thread runs on while another thread is stopped, and from here
        on it must run no further line of the program."""
        self.quitting = True
        thread = threading.current_thread()
        if thread is self.main_thread:
            self.m.stop_trace()
            raise SystemExit(0)
        self.quit_thread = thread
        # The main thread waits for this to end before it takes its handler away (see
        # _uninstall_sigint_handler), and so before it leaves the debugger; this thread
        # waits for nothing of the main thread's, which may be waiting in the module for
        # this stop to end.
        self.interrupting = True
        try:
            self._interrupt_main()
            self.m.stop_trace()
            if self.terminal is not None:
                self.terminal.release()
        finally:
            self.interrupt_done.set()
        raise SystemExit(0)

    def _interrupt_main(self):
        """Makes the main thread raise SystemExit. A signal does it at once, also where the
        main thread sleeps or (on Python 3) waits for a lock; its handler raises SystemExit
        only in the program's code or in the wait for the program's threads. The handler's
        call is pending before the main thread can run another line (see send_signal).
        Without the debugger's SIGINT handler (the program has set its own), SystemExit is
        raised where the main thread's interpreter next looks for an exception sent from
        another thread."""
        if not self.main_interruptible:
            return  # past the program and its threads: the main thread is ending anyway
        if signal.getsignal(signal.SIGINT) is self.sigint_handler is not None:
            self.main_interrupt_pending = True
            if self.terminal is not None:
                self.terminal.restart_calls(False)  # this signal ends the call
            try:
                send_signal(self.main_thread.ident, signal.SIGINT)
                return
            except Exception:
                self.main_interrupt_pending = False
        raise_in_thread(self.main_thread.ident, SystemExit)

    def _on_sigint(self, signum, frame):
        if self.main_interrupt_pending:
            self.main_interrupt_pending = False
            self.main_interrupted = True
            if self.main_interruptible:
                self._end_main_thread(frame)
            return
        if self.main_interrupted and SIGNAL_SENT_TWICE:
            return  # quit's too (see send_signal)
        return self.sigint_previous(signum, frame)

    def _end_main_thread(self, frame):
        """SystemExit in the main thread, which runs frame: at once in the program's code
        and where the threading machinery waits for a lock or a thread, else as the
        threading machinery's call returns to the program, so that it never cuts the
        machinery's own bookkeeping short (a lock taken and not given back)."""
        outer, inner = None, frame
        while inner is not None and self.serves_threading(inner):
            outer, inner = inner, inner.f_back
        if inner is None or not self._ends_at_exit(inner):
            return  # the debugger's own code, which looks at quitting
        if outer is None or in_interruptible_wait(frame):
            raise SystemExit(0)

        def trace(frame, event, arg):
            if frame is not outer:
                return None
            if event == "return":
                sys.settrace(None)
                raise SystemExit(0)  # as if the call had raised it
            return trace

        # quit may not have stopped debugging yet: the module's marks on the frames in
        # between would hand their events to the module, which, once debugging has
        # stopped, takes this thread's trace function away.
        while frame is not outer:
            frame.f_trace = None
            frame = frame.f_back
        outer.f_trace = trace
        sys.settrace(trace)

    def _ends_at_exit(self, frame):
        """Whether SystemExit may be raised in frame: the program's code, or the debugger's
        wait for the program's threads."""
        return not self.is_hidden(frame) or frame.f_code is Debugger._join_threads.__code__

    def _install_sigint_handler(self):
        previous = signal.getsignal(signal.SIGINT)
        if callable(previous):  # not where SIGINT is ignored or left to the system
            self.sigint_previous = previous
            self.sigint_handler = self._on_sigint
            signal.signal(signal.SIGINT, self.sigint_handler)

    def _uninstall_sigint_handler(self):
        self.main_interruptible = False
        if self.interrupting:
            self.interrupt_done.wait()
        # A SIGINT that quit sent has reached this thread by now, and its handler, which
        # runs before the next line or as signal.signal begins, lets it pass.
        if self.sigint_handler is not None and signal.getsignal(signal.SIGINT) is self.sigint_handler:
            signal.signal(signal.SIGINT, self.sigint_previous)
        self.sigint_handler = None
        if self.quitting:
            sys.settrace(None)  # a SystemExit still to raise in the main thread

    def threads_to_wait_for(self):
        """The labels of the program's threads that the interpreter waits for as it exits:
        those still running its code, but for the daemons and the thread whose stop was
        quit, which is ending."""
        found = []
        for number, thread in list(self.thread_numbers.values()):
            if thread is None or thread is self.main_thread or thread is self.quit_thread:
                continue
            if thread.daemon or not thread.is_alive():
                continue
            found.append((number, thread.name))
        return ["%d %s" % entry for entry in sorted(found)]

    # Running the program ------------------------------------------------------------------
    def init_module(self):
        internal = {}
        for name in os.listdir(PACKAGE_DIR):
            if name.endswith(".py"):
                internal[os.path.join(PACKAGE_DIR, name)] = 1
        self.m.init(0.0, self.exception_mode, self.install_thread_hooks_cb, self.idle_cb, self.line_cb,
                    self.return_cb, self.exception_cb, self.quit_cb, None, DEFAULT_IMPORT, None, internal)
        if self.has("set_never_stop_excepts"):
            self.m.set_never_stop_excepts((SystemExit,))

    def load(self, script):
        """The script's code object; IOError, OSError or SyntaxError when there is none."""
        filename = canonical(script)
        with open(filename, "rb") as f:
            source = f.read()
        self.script = filename
        return compile(source, filename, "exec", 0, True)

    def run(self, code, script, args):
        """Runs the script's code under the debugger; answers the exit status. On Python 3
        a KeyboardInterrupt that has ended the program goes out to the interpreter instead
        (see end_as_interrupted)."""
        filename = self.script
        sys.argv[:] = [script] + list(args)
        sys.path[0] = os.path.dirname(filename)
        main = type(sys)("__main__")
        main.__dict__.update({"__name__": "__main__", "__file__": filename,
                              "__builtins__": builtins_module})
        self._saved_main = sys.modules["__main__"]
        sys.modules["__main__"] = main
        self.init_module()
        self._install_thread_wrapper()
        self.register_thread(self.main_thread)
        if self.terminal is not None:
            self.terminal.install()
        self._install_sigint_handler()
        if self.terminal is not None:
            self.terminal.restart_calls(True)
        self.main_interruptible = True
        try:
            try:
                status = self._run_traced(code, main.__dict__)
                if not self.quitting:
                    self._join_threads()
            except SystemExit:
                if not self.quitting:
                    raise
                status = 0
            finally:
                self._uninstall_sigint_handler()
            if not self.quitting:
                self.m.stop_trace()
        finally:
            if self.terminal is not None:
                self.terminal.uninstall()
        if self.quitting:
            waited_for = self.threads_to_wait_for()
            if waited_for:
                self.say("Waiting for the program's other threads to end: " + ", ".join(waited_for))
        elif self.interrupted:
            self.say("The program was ended by SIGINT.")
            end_as_interrupted()
        else:
            self.say("The program exited with status %d." % status)
        return status

    def _run_traced(self, code, globs):
        if self.has("set_ignored_exception_handlers"):
            # Every frame from here outward catches what the program leaves uncaught: for
            # the exception policy, those handlers do not count.
            ignored = dict(self.thread_codes)
            frame = sys._getframe()
            while frame is not None:
                ignored[frame] = 1
                frame = frame.f_back
            self.m.set_ignored_exception_handlers(ignored)
        self.m.start_trace()
        if self.terminal is not None:
            self.terminal.watch()
        self.m.stop()
        try:
            exec(code, globs)
            self.program_done = True
            return 0
        except SystemExit as exc:
            self.program_done = True
            return self._exit_status(exc.code)
        except:  # noqa: E722 (whatever the program raised, also old-style classes in 2.7)
            self.program_done = True
            etype, value, tb = sys.exc_info()
        if self.quitting:
            return 1
        # Handed on as the interpreter does it, with no exception being handled any more.
        if sys.version_info[0] < 3:
            sys.exc_clear()
        try:
            self.hand_on_uncaught(etype, value, tb)
        except SystemExit as exc:  # from the program's hook
            return self._exit_status(exc.code)
        # Only that type: the interpreter's test leaves out its subclasses.
        self.interrupted = etype is KeyboardInterrupt and sys.version_info[0] >= 3
        return 1

    def hand_on_uncaught(self, etype, value, tb):
        """What the interpreter does with an uncaught exception: it becomes sys.last_value
        (and the others), and goes to sys.excepthook, for which mvdb's own report stands in
        while it is the interpreter's; what the hook raises is reported with the exception,
        but for SystemExit, which goes on to the caller. The traceback holds the program's
        frames only."""
        tb = self.program_traceback(tb, value)
        if sys.version_info[0] >= 3:
            value.__traceback__ = tb
        sys.last_type, sys.last_value, sys.last_traceback = etype, value, tb
        if sys.version_info >= (3, 12):
            sys.last_exc = value
        hook = getattr(sys, "excepthook", None)
        if hook is sys.__excepthook__:
            self.report_uncaught(etype, value, tb)
            return
        if not hasattr(sys, "excepthook") or (hook is None and sys.version_info[0] < 3):
            self.write_error("sys.excepthook is missing\n")
            self.report_uncaught(etype, value, tb)
            return
        self.out.flush()
        try:
            hook(etype, value, tb)
            return
        except SystemExit:
            raise
        except:  # noqa: E722
            hook_error = sys.exc_info()
        finally:
            sys.stderr.flush()  # before mvdb's next line on stdout
        self.write_error("Error in sys.excepthook:\n")
        self.report_uncaught(*hook_error)
        self.write_error("\nOriginal exception was:\n")
        self.report_uncaught(etype, value, tb)

    def _exit_status(self, code):
        if code is None:
            return 0
        if isinstance(code, int):
            return code
        self.out.flush()
        sys.stderr.write("%s\n" % (code,))
        return 1

    def _join_threads(self):
        """As the interpreter does after the main script: wait for the other threads, which
        stay debugged meanwhile. quit at a stop of one of them ends the wait."""
        try:
            for thread in threading.enumerate():
                if self.quitting:
                    break
                if thread is threading.current_thread() or thread.daemon:
                    continue
                if isinstance(thread, getattr(threading, "_DummyThread", ())):
                    continue
                thread.join()
        except SystemExit:
            if not self.quitting:
                raise


CALLS = frozenset(name for name in dis.opname if name.startswith("CALL"))
# The calls where the threading machinery waits, and where an exception raised by a signal
# handler leaves its locks as they should be. Python 2 runs the handler only once such a
# wait has ended; Python 3.8's join can leave its thread's lock taken.
INTERRUPTIBLE_WAITS = ("waiter.acquire(", "self._handle.join(") + (
    ("lock.acquire(block, timeout)",) if sys.version_info >= (3, 9) else ())


def in_interruptible_wait(frame):
    """Whether frame, of the threading machinery, waits in one of those calls."""
    if sys.version_info[0] < 3:
        return False
    code = frame.f_code.co_code
    if not 0 <= frame.f_lasti < len(code) or dis.opname[bytearray(code)[frame.f_lasti]] not in CALLS:
        return False
    text = linecache.getline(frame.f_code.co_filename, frame.f_lineno)
    return any(call in text for call in INTERRUPTIBLE_WAITS)


def c_signal_calls():
    """raise() and pthread_kill() of the C library, as functions of a PyDLL: ctypes calls
    those without letting other threads run meanwhile. None where they cannot be had."""
    if ctypes is None:
        return None
    try:
        library = ctypes.PyDLL(None, use_errno=True)
        raise_here = getattr(library, "raise")
        pthread_kill = library.pthread_kill
    except (OSError, AttributeError):
        return None
    raise_here.argtypes = [ctypes.c_int]
    pthread_kill.argtypes = [ctypes.c_ulong, ctypes.c_int]
    return raise_here, pthread_kill


# Python 2 has no pthread_kill of its own (see send_signal).
C_SIGNAL_CALLS = None if hasattr(signal, "pthread_kill") else c_signal_calls()
SIGNAL_SENT_TWICE = C_SIGNAL_CALLS is not None


def send_signal(ident, signum):
    """Sends a signal to the main thread, of that ident, so that the call of its Python
    handler is pending before the main thread runs another line of the program.

    The interpreter's C handler makes that call pending, in the thread that the system
    hands the signal to, once it is handed. On Python 3 that is enough: while another
    thread is stopped, the main thread waits at its next event until the stop has ended,
    or in a call that the signal ends, and pthread_kill keeps the interpreter lock. Python
    2.7 lets the main thread run on meanwhile, and has no pthread_kill of its own: the
    signal is raised in this thread first, whose C handler runs before raise() returns,
    and then sent to the main thread, to end a call it waits in; both calls keep the
    interpreter lock, so the main thread runs nothing in between. Its own C handler may
    then have the handler called once more. Without ctypes it is the process's signal,
    and the handler runs once the main thread next runs Python code."""
    if hasattr(signal, "pthread_kill"):
        signal.pthread_kill(ident, signum)
        return
    if C_SIGNAL_CALLS is None:
        os.kill(os.getpid(), signum)
        return
    raise_here, pthread_kill = C_SIGNAL_CALLS
    if raise_here(signum) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
    # The handler's call is pending already: where this fails, only a call that the main
    # thread waits in is not ended.
    pthread_kill(ctypes.c_ulong(ident), signum)


def raise_in_thread(ident, exc_type):
    """Makes the thread of that ident raise exc_type when it next runs Python code."""
    if ctypes is None:
        return
    id_type = ctypes.c_ulong if sys.version_info >= (3, 7) else ctypes.c_long
    ctypes.pythonapi.PyThreadState_SetAsyncExc(id_type(ident), ctypes.py_object(exc_type))
