"""A small stand-in for the debug server: it hands init recording callbacks and lets a
test decide, at each stop, what the stopped thread does next."""
import sys
import threading

from support import tracer

try:
    import __builtin__ as builtins_module
except ImportError:
    import builtins as builtins_module

# The interpreter's own import function, taken before any init replaces the builtin.
DEFAULT_IMPORT = getattr(builtins_module, "__import__")
if getattr(DEFAULT_IMPORT, "__module__", None) == tracer.__name__ or DEFAULT_IMPORT is getattr(tracer, "__import__", None):
    raise RuntimeError("the builtins already hold the tracer's import hook")


_SERVER_FILE = __file__[:-1] if __file__.endswith((".pyc", ".pyo")) else __file__


def _is_server_frame(frame):
    filename = frame.f_code.co_filename
    return filename == _SERVER_FILE or filename.endswith("support/server.py")


class Stop(object):
    """One stop reported by the module."""

    def __init__(self, kind, frame, arg, changed):
        self.kind = kind
        self.frame = frame
        self.arg = arg
        self.changed = changed
        self.name = frame.f_code.co_name
        self.lineno = frame.f_lineno
        self.thread = threading.current_thread().name

    def __repr__(self):
        return "Stop(%s %s:%d)" % (self.kind, self.name, self.lineno)


class Server(object):
    """Records every callback. `on_stop(stop)` (settable) runs inside the stop callback on
    the stopped thread and may call the stepping functions; by default the thread
    continues freely."""

    def __init__(self, exception_mode=0, idle_period=0.0, log=None, internal=None, import_cb=None):
        self.stops = []
        self.hooks = []
        self.idle_calls = 0
        self.quits = 0
        self.imports = []
        self.on_stop = None
        self.lock = threading.Lock()
        self.init_args = (idle_period, exception_mode, self.install_thread_hooks_cb, self.idle_cb,
                          self.line_cb, self.return_cb, self.exception_cb, self.quit_cb,
                          import_cb, DEFAULT_IMPORT, log, internal if internal is not None else {})

    def init(self):
        tracer.init(*self.init_args)
        return self

    # Callbacks -----------------------------------------------------------------------
    def install_thread_hooks_cb(self, flag):
        self.hooks.append(flag)

    def idle_cb(self):
        self.idle_calls += 1

    def _stop(self, kind, frame, arg, changed):
        if _is_server_frame(frame):
            # Stepping from the driver into the code under test: not a stop of the test's.
            tracer.step_into()
            return
        stop = Stop(kind, frame, arg, changed)
        with self.lock:
            self.stops.append(stop)
        if self.on_stop is not None:
            self.on_stop(stop)
        else:
            tracer.continue_run()

    def line_cb(self, frame, changed):
        self._stop("line", frame, None, changed)

    def return_cb(self, frame, value, changed):
        self._stop("return", frame, value, changed)

    def exception_cb(self, frame, exc, changed):
        self._stop("exception", frame, exc, changed)

    def quit_cb(self):
        self.quits += 1

    # Driving -------------------------------------------------------------------------
    def run(self, func, *args):
        """Runs func(*args) traced from its first line: stops at its first line event."""
        tracer.start_trace()
        tracer.step_into()
        try:
            return func(*args)
        finally:
            tracer.stop_trace()


def reset():
    tracer.reset()
