"""The module object: its name, its function table and the simple setters and wrappers."""
import sys
import unittest

from support import tracer, MODULE_NAME
from support.server import Server

PY2 = sys.version_info[0] == 2

# Every function of the table in its fixed order; a build leaves out what it lacks.
TABLE_ORDER = [
    "init", "reset", "destroy", "set_autoquit", "set_idle_period", "set_debug_all_threads",
    "set_debug_thread_cb", "start_trace", "stop_trace", "step_into", "step_over", "step_out",
    "continue_run", "stop", "get_threads", "get_curr_frame", "get_thread_name", "is_botframe",
    "get_tracing", "set_break", "clear_breaks", "enable_breaks", "ignore_breaks", "set_breaks_cond",
    "clear_all_breaks", "get_breaks", "get_file_breaks", "set_exception_mode", "get_exception_mode",
    "ignore_exception_loc", "exception_loc_ignored", "clear_exception_ignores", "exiting_on_exception",
    "set_always_stop_excepts", "get_always_stop_excepts", "set_never_stop_excepts",
    "get_never_stop_excepts", "set_ignored_exception_handlers", "set_exc_catch_info_list",
    "get_new_imports", "set_import_cb", "register_module", "register_sub_language_hook",
    "sub_language_get_active_hook", "sub_language_get_frame_category", "locals_to_fast",
    "get_frame_file", "get_current_tstate_id", "get_thread_ident_for_tstate_id", "is_internal_frame",
    "add_to_tstate_tracing", "get_changed_bps_lists", "GetUserName", "GetUserAppDataPath",
    "PyFile_SetEncoding", "PyFile_WriteObject", "WaitForInput", "CopyIntoBuffer",
    "PyFrame_LocalsToFast", "trace_dispatch", "bootstrap_new_thread", "thread_exiting", "__import__",
]


def module_functions():
    names = [n for n in vars(tracer) if callable(getattr(tracer, n)) and (not n.startswith("__") or n == "__import__")]
    return names


class FunctionTableTest(unittest.TestCase):
    def test_module_name(self):
        self.assertEqual(tracer.__name__, MODULE_NAME)
        self.assertTrue(MODULE_NAME.startswith("morvantile") and MODULE_NAME.endswith("cyg"))
        self.assertIsNone(tracer.__doc__)

    def test_only_known_functions(self):
        unknown = set(module_functions()) - set(TABLE_ORDER)
        self.assertEqual(unknown, set())

    @unittest.skipIf(PY2, "module dictionaries keep no order on 2.7")
    def test_table_order(self):
        names = module_functions()
        self.assertEqual(names, [n for n in TABLE_ORDER if n in names])

    def test_build_specific_entries(self):
        # The POSIX build has no Windows user functions; Python 3 builds no file wrappers.
        self.assertFalse(hasattr(tracer, "GetUserName"))
        self.assertFalse(hasattr(tracer, "GetUserAppDataPath"))
        self.assertEqual(hasattr(tracer, "PyFile_SetEncoding"), PY2)
        self.assertEqual(hasattr(tracer, "PyFile_WriteObject"), PY2)

    def test_doc_strings(self):
        self.assertEqual(tracer.start_trace.__doc__,
                         " Set trace function to start tracing and set the trace in all frames.")
        self.assertTrue(tracer.init.__doc__.startswith(
            "Initialize the tracer:  This must be called before using other\nfunctions in this module!"))
        self.assertTrue(tracer.init.__doc__.endswith("until we can access this correctly on the C side"))
        self.assertEqual(tracer.set_debug_all_threads.__doc__,
                         "Determine whether to debug all threads.  Set to 1 to debug all threads, or 0 to "
                         "debug only\none thread at a time and ignore all other threads entirely while one "
                         "thread is stopped.\n")
        for name in ("trace_dispatch", "bootstrap_new_thread", "thread_exiting", "is_internal_frame"):
            self.assertIsNone(getattr(tracer, name).__doc__, name)


class SettersTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().init()

    def tearDown(self):
        tracer.reset()

    def test_argument_errors_change_nothing(self):
        cases = [
            (tracer.set_autoquit, ("yes",)),
            (tracer.set_autoquit, ()),
            (tracer.set_idle_period, ("soon",)),
            (tracer.set_debug_all_threads, (None,)),
            (tracer.get_tracing, (1,)),
            (tracer.add_to_tstate_tracing, ("1",)),
            (tracer.locals_to_fast, (42,)),
            (tracer.PyFrame_LocalsToFast, (sys._getframe(), "x")),
        ]
        for fn, args in cases:
            self.assertRaises(TypeError, fn, *args)

    def test_get_tracing_follows_the_thread_table(self):
        self.assertEqual(tracer.get_tracing(), 0)
        tracer.start_trace()
        try:
            self.assertEqual(tracer.get_tracing(), 1)
        finally:
            tracer.stop_trace()
        # Records stay after stop_trace until reset.
        self.assertEqual(tracer.get_tracing(), 1)
        tracer.reset()
        self.assertEqual(tracer.get_tracing(), 0)

    def test_add_to_tstate_tracing_round_trip(self):
        # While the counter is raised the interpreter calls no trace function: a Python
        # trace function set now sees no events until it is lowered again.
        events = []

        def tracefn(frame, event, arg):
            events.append(event)
            return tracefn

        def work():
            return 1

        tracer.add_to_tstate_tracing(1)
        sys.settrace(tracefn)
        try:
            work()
            tracer.add_to_tstate_tracing(-1)
            work()
        finally:
            sys.settrace(None)
        self.assertIn("call", events)
        # Only the second call was seen: one call event.
        self.assertEqual(events.count("call"), 1)

    def test_locals_to_fast_writes_back(self):
        def body():
            value = 1
            frame = sys._getframe()
            frame.f_locals["value"] = 2
            tracer.locals_to_fast(frame)
            return value

        self.assertEqual(body(), 2)

    @unittest.skipUnless(PY2, "Python 2 builds only")
    def test_file_wrappers(self):
        import tempfile
        with tempfile.TemporaryFile() as f:
            tracer.PyFile_WriteObject("abc", f, 1)
            tracer.PyFile_SetEncoding(f, "utf-8")
            self.assertEqual(f.encoding, "utf-8")
            f.seek(0)
            self.assertEqual(f.read(), "abc")
        # Anything but a file is refused instead of being written through as one.
        self.assertRaises(TypeError, tracer.PyFile_SetEncoding, object(), "utf-8")


if __name__ == "__main__":
    unittest.main()
