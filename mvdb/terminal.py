"""Ctrl-C in an interactive session: while the program runs it pauses the program; at a
prompt it cancels the line being typed.

Only the main thread runs Python's signal handlers, and while another thread is stopped the
main thread usually waits for it inside the module, where no handler runs. So while a
command line is read (and for the whole stop of any other thread) the terminal's interrupt
key is switched off: Ctrl-C then reaches the reader as a character, in whichever thread
reads, and cancels the line. While the program runs, SIGINT asks for a pause: a watcher
thread of the debugger's own sees it at once and says so, and the first event of the
program's own code, in whichever thread, stops there."""
from __future__ import print_function

import errno
import os
import select
import signal
import sys
import threading

try:
    import _thread as low_level_thread
except ImportError:  # Python 2
    import thread as low_level_thread

try:
    import termios
except ImportError:  # not a POSIX system
    termios = None

try:
    read_line = raw_input  # noqa: F821 (Python 2)
except NameError:
    read_line = input


class Cancelled(Exception):
    """Ctrl-C cancelled the line being typed."""


def tty_fd(stream):
    try:
        fd = stream.fileno()
    except (AttributeError, ValueError, IOError, OSError):
        return None
    return fd if termios is not None and os.isatty(fd) else None


def readline_key(code):
    """readline's name of a control key ("\\C-c" for 3), or None for another key."""
    return "\\C-" + chr(code + 96) if 0 < code < 32 else None


class Terminal(object):
    """Command lines typed at the terminal, and the pause that Ctrl-C asks for."""

    def __init__(self, debugger, stdin=None, stdout=None):
        self.d = debugger
        self.stdin = stdin or sys.stdin
        self.stdout = stdout or sys.stdout
        self.fd = tty_fd(self.stdin)
        self.intr = None  # the interrupt character, as the terminal has it
        if self.fd is not None:
            code = termios.tcgetattr(self.fd)[6][termios.VINTR]
            code = code if isinstance(code, int) else ord(code)
            if code != os.fpathconf(self.fd, "PC_VDISABLE"):
                self.intr = chr(code)
        self.readline = None
        # input() edits lines with readline only when both ends are the terminal.
        if self.fd is not None and tty_fd(self.stdout) is not None:
            try:
                import readline
                self.readline = readline
            except ImportError:
                pass
        if self.readline is not None and self.intr is not None:
            key = readline_key(ord(self.intr))
            if key is None:
                self.readline = None
            else:
                # The interrupt key, while it is an ordinary key, goes to the end of the
                # line, puts itself there (shown as ^C) and ends the line. The steps are
                # bound to keys of our own, whatever the user's bindings are.
                for binding in (r'"\e[9~ma": end-of-line', r'"\e[9~mb": quoted-insert',
                                r'"\e[9~mc": accept-line',
                                r'"%s": "\e[9~ma\e[9~mb%s\e[9~mc"' % (key, key)):
                    self.readline.parse_and_bind(binding)
        # The pause: asked for by SIGINT, taken at the next event of the program's code.
        self.handler_installed = False
        self.previous_handler = None
        self.pause_pending = False
        self.stops = 0  # stops being shown (a pause asked for meanwhile is not wanted)
        self.lock = threading.RLock()  # the handler may run while main holds it
        self.wakeup = None  # (read end, write end) of the signal wake-up pipe
        self.previous_wakeup = -1
        self.taken = 0  # SIGINTs taken from the pipe by the watcher since the handler last ran
        self.watcher_stop = None  # a pipe: a byte in it ends the watcher
        self.watcher_done = None  # a lock the watcher releases as it ends
        self.held = None  # the terminal's settings while a stop holds the interrupt key off

    # Reading ---------------------------------------------------------------------------
    def _without_interrupt_key(self):
        """The terminal's settings before the interrupt key is switched off, or None."""
        if self.fd is None or self.intr is None:
            return None
        saved = termios.tcgetattr(self.fd)
        changed = termios.tcgetattr(self.fd)
        changed[6][termios.VINTR] = self._cc(os.fpathconf(self.fd, "PC_VDISABLE"))
        if self.readline is None:
            # Read without readline, the key ends the line as the Enter key does.
            changed[6][termios.VEOL] = self._cc(ord(self.intr))
        termios.tcsetattr(self.fd, termios.TCSANOW, changed)
        return saved

    def _cc(self, code):
        return bytes(bytearray([code])) if sys.version_info[0] >= 3 else chr(code)

    def _restore(self, saved):
        if saved is not None:
            termios.tcsetattr(self.fd, termios.TCSANOW, saved)

    def read(self, prompt):
        """One command line, without its end. EOFError at the end of input; Cancelled when
        the interrupt key cancelled the line."""
        saved = self._without_interrupt_key()
        try:
            if self.fd is not None and self.readline is None and saved is not None:
                line = self._read_raw(prompt)
            else:
                line = read_line(prompt)
        finally:
            self._restore(saved)
        if self.intr is not None and self.intr in line:
            if self.readline is not None:
                # Not a line to recall from the history.
                last = self.readline.get_current_history_length()
                if last > 0 and self.readline.get_history_item(last) == line:
                    self.readline.remove_history_item(last - 1)
            else:
                self.stdout.write("\n")
                self.stdout.flush()
            raise Cancelled()
        return line

    def _read_raw(self, prompt):
        """A line as the terminal's own line editing gives it: one read answers one line."""
        self.stdout.write(prompt)
        self.stdout.flush()
        data = os.read(self.fd, 65536)
        if not data:
            raise EOFError()
        if sys.version_info[0] >= 3:
            data = data.decode(getattr(self.stdin, "encoding", None) or "utf-8", "replace")
        return data[:-1] if data.endswith("\n") else data

    def hold(self):
        """For a stop outside the main thread: the interrupt key stays off until release(),
        so that no SIGINT reaches the main thread, which could not handle it before the
        stop ends (and then would ask for a pause that nobody wants any more)."""
        if self.handler_installed and self.held is None:
            self.held = self._without_interrupt_key()

    def release(self):
        saved, self.held = self.held, None
        self._restore(saved)

    # The pause -------------------------------------------------------------------------
    # The interpreter runs the SIGINT handler in the main thread only, once it runs Python
    # code again: not while it waits in a lock (join, Condition.wait) on Python 2, nor on
    # Python 3 when the signal came just before the wait began; and while every thread of
    # the program waits (a sleep, a read, a join) no event reaches the module either. The
    # signal wake-up pipe gets a byte at once, whatever the program's threads do: a watcher
    # thread of the debugger's own waits on it. It is started with the low-level thread
    # module, so the thread hooks never trace it and it is none of the program's threads,
    # and it imports nothing, so the import hook never arms it. Whichever of the watcher and
    # the handler reads a SIGINT's byte first takes the request.
    #
    # While a pause is asked for, the module asks a thread policy at every event of every
    # thread (the policy's answers are kept per thread until it is set again): the first
    # event in the program's own code stops there. Once the pause is taken the policy is
    # None, which the module treats as no policy, and events cost what they did.

    def install(self):
        """Makes SIGINT ask for a pause (from the main thread, before the program runs)."""
        import fcntl
        r, w = os.pipe()
        for fd in (r, w):
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.wakeup = (r, w)
        self.previous_wakeup = signal.set_wakeup_fd(w)
        self.previous_handler = signal.signal(signal.SIGINT, self._on_sigint)
        self.handler_installed = True
        self.pid = os.getpid()

    def watch(self):
        """Starts the watcher, once tracing has begun: start_trace marks every thread that
        exists, and the module would list the watcher among the program's threads."""
        self.watcher_stop = os.pipe()
        self.watcher_done = low_level_thread.allocate_lock()
        self.watcher_done.acquire()
        low_level_thread.start_new_thread(self._watch, ())

    def uninstall(self):
        if not self.handler_installed:
            return
        self.handler_installed = False
        if self.watcher_stop is not None:
            os.write(self.watcher_stop[1], b"x")
            self.watcher_done.acquire()
            for fd in self.watcher_stop:
                os.close(fd)
            self.watcher_stop = None
        self._drop_request()
        signal.signal(signal.SIGINT, self.previous_handler)
        current = signal.set_wakeup_fd(self.previous_wakeup)
        if current != self.wakeup[1]:
            signal.set_wakeup_fd(current)  # the program's own, set meanwhile: it stays
        for fd in self.wakeup:
            os.close(fd)
        self.wakeup = None

    def _read_wakeup(self):
        """The SIGINTs in the wake-up pipe, which is emptied. Python 3 writes the number of
        each signal; Python 2 the same byte for any, so there a byte counts only while no
        other signal has a Python handler (else the handler tells)."""
        found = 0
        try:
            while True:
                data = bytearray(os.read(self.wakeup[0], 512))
                if not data:
                    break
                if sys.version_info[0] >= 3:
                    found += data.count(signal.SIGINT)
                elif not self._other_handlers():
                    found += len(data)
        except OSError:  # empty
            pass
        return found

    def _other_handlers(self):
        """Whether a signal other than SIGINT has a Python handler (the program's)."""
        for number in range(1, getattr(signal, "NSIG", 65)):
            if number == signal.SIGINT:
                continue
            try:
                handler = signal.getsignal(number)
            except (ValueError, RuntimeError):
                continue
            if callable(handler):
                return True
        return False

    def _watch(self):
        """The watcher thread: takes SIGINTs from the wake-up pipe as they come."""
        try:
            while True:
                try:
                    ready = select.select([self.wakeup[0], self.watcher_stop[0]], [], [])[0]
                except (select.error, EnvironmentError) as exc:
                    if exc.args and exc.args[0] == errno.EINTR:
                        continue  # Python 2 ends the wait on a signal
                    raise
                if self.watcher_stop[0] in ready:
                    break
                with self.lock:
                    found = self._read_wakeup()
                    self.taken += found
                if found and not self.d.main_command_running:
                    self.request_pause()
        finally:
            self.watcher_done.release()

    def _on_sigint(self, signum, frame):
        if os.getpid() != self.pid:
            self._give_back_in_child(signum)
            return
        # Untraced: an event of the handler's own could wait for a stopped thread, which
        # may want the lock that the handler holds.
        self.d.m.add_to_tstate_tracing(1)
        try:
            with self.lock:
                found = self._read_wakeup()
                taken, self.taken = self.taken, 0
            if self.d.main_command_running:
                # A command of the main thread's stop runs: Ctrl-C interrupts it.
                raise KeyboardInterrupt
            if not found and taken:
                return  # the watcher has taken the SIGINTs of this call
            # Found in the pipe, or the program has set a wake-up descriptor of its own.
            self.request_pause()
        finally:
            self.d.m.add_to_tstate_tracing(-1)

    def _give_back_in_child(self, signum):
        """In a child process that the program forked nothing is debugged: SIGINT goes back
        to the handler it had before mvdb (the debugger's handler over this one goes with
        it), the wake-up descriptor too, and the signal is sent again, to be handled there
        as without mvdb."""
        current = signal.set_wakeup_fd(self.previous_wakeup)
        if current != self.wakeup[1]:
            signal.set_wakeup_fd(current)  # the program's own, set meanwhile: it stays
        signal.signal(signal.SIGINT, self.previous_handler)
        os.kill(os.getpid(), signum)

    def restart_calls(self, restart):
        """Python 2 retries no system call that a signal interrupts: the program's call would
        fail (Python 3 runs the handler and retries it). While SIGINT asks for a pause the
        system restarts the call instead, and the pause comes once it returns. The signal
        interrupts the call while a command of the main thread's stop runs, and once quit
        sends it to end the main thread."""
        handler = self.d.sigint_handler
        if sys.version_info[0] < 3 and handler is not None and signal.getsignal(signal.SIGINT) is handler:
            signal.siginterrupt(signal.SIGINT, not restart)

    def request_pause(self):
        """Asks for a pause and says so at once; the program may take a while to get to it
        (a thread that sleeps stops when the sleep ends)."""
        with self.lock:
            if self.pause_pending or self.stops or self.d.quitting:
                # Asked for already, or the program is stopped; or quit at another
                # thread's stop has sent the main thread the signal that ends it.
                return
            self.pause_pending = True
            # The policy first: a thread that meets it now waits for the lock, and so
            # reports its stop after this line.
            self.d.m.set_debug_thread_cb(self._pause_policy)
            self.d.say()
            self.d.say("--Interrupted--")

    def _pause_policy(self, ident):
        """The module's thread policy while a pause is asked for, called at an event before
        the event is handled: every thread is debugged, and at the first event in the
        program's own code the thread is made to stop there."""
        if not self.pause_pending:
            return 1
        frame = sys._getframe(1)  # the event's frame
        if frame is None or self.d.is_hidden(frame):
            # Not the program's code: ask again at the next event.
            self.d.m.set_debug_thread_cb(self._pause_policy)
            return 1
        with self.lock:
            if not self.pause_pending:
                return 1  # another thread has just taken it
            self._drop_request()
        self.d.m.stop()
        return 1

    def _drop_request(self):
        if self.pause_pending:
            self.pause_pending = False
            self.d.m.set_debug_thread_cb(None)

    def stop_begins(self):
        """A stop is shown: any pause asked for is taken by it."""
        with self.lock:
            self.stops += 1
            self._drop_request()

    def stop_ends(self):
        with self.lock:
            self.stops -= 1
