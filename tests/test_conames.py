"""The file name of a frame's code: the choice between a module's __file__ and the code's
own file name on real files, the absolute names get_frame_file answers, and names that
registration fixes for good."""
import os
import py_compile
import shutil
import sys
import tempfile
import unittest

from support import tracer
from support.server import Server

FRAME_SOURCE = "import sys\nframe = sys._getframe()\n"

MODULE_SOURCE = """\
import sys
def where():
    return sys._getframe()
"""

_counter = [0]


def unique(prefix):
    _counter[0] += 1
    return "%s_%d_%d" % (prefix, os.getpid(), _counter[0])


def write(path, text):
    parent = os.path.dirname(path)
    if not os.path.isdir(parent):
        os.makedirs(parent)
    f = open(path, "w")
    try:
        f.write(text)
    finally:
        f.close()


def module_frame(filename, globals_=None):
    """The frame of a module body compiled under `filename`, run with `globals_`."""
    g = dict(globals_ or {})
    exec(compile(FRAME_SOURCE, filename, "exec"), g)
    return g["frame"]


class FileNameTest(unittest.TestCase):
    def setUp(self):
        # A fresh init: empty file caches and an empty path table.
        self.server = Server().init()
        self.saved_cwd = os.getcwd()
        self.saved_path = list(sys.path)
        self.saved_modules = set(sys.modules)
        # The real name, as the current directory will read.
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="conames-"))
        os.chdir(self.tmp)

    def tearDown(self):
        tracer.stop_trace()
        tracer.reset()
        os.chdir(self.saved_cwd)
        sys.path[:] = self.saved_path
        for name in set(sys.modules) - self.saved_modules:
            del sys.modules[name]
        shutil.rmtree(self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def import_fresh(self, directory, source=MODULE_SOURCE, entry=None):
        """Writes a new module into `directory` and imports it through the path entry
        `entry` (default: the directory itself)."""
        name = unique("mod")
        write(os.path.join(directory, name + ".py"), source)
        sys.path.insert(0, entry or directory)
        return __import__(name)


class PathChoiceTest(FileNameTest):
    def test_module_imported_through_a_symlinked_directory_keeps_the_link(self):
        os.mkdir(self.path("real"))
        os.symlink(self.path("real"), self.path("link"))
        mod = self.import_fresh(self.path("real"), entry=self.path("link"))
        expected = self.path("link", mod.__name__ + ".py")
        self.assertEqual(tracer.get_frame_file(mod.where()), expected)

        # Through a relative path entry the name is joined to the current directory, and
        # stays so once the directory changes.
        rel = self.import_fresh(self.path("real"), entry="link")
        expected = self.path("link", rel.__name__ + ".py")
        self.assertEqual(tracer.get_frame_file(rel.where()), expected)
        os.chdir(self.path("real"))
        self.assertEqual(tracer.get_frame_file(rel.where()), expected)

    def test_compiled_module_whose_source_moved_away(self):
        name = unique("moved")
        source = self.path("a", name + ".py")
        compiled = self.path("b", name + ".pyc")
        write(source, MODULE_SOURCE)
        os.mkdir(self.path("b"))
        py_compile.compile(source, cfile=compiled, doraise=True)
        os.remove(source)
        sys.path.insert(0, self.path("b"))
        mod = __import__(name)
        frame = mod.where()
        # The situation: the code names its old source, the module its compiled file.
        self.assertEqual(frame.f_code.co_filename, source)
        self.assertEqual(mod.__file__, compiled)
        self.assertEqual(tracer.get_frame_file(frame), self.path("b", name + ".py"))

    def test_choice_between_module_file_and_code_file(self):
        a_src = self.path("a", "m.py")
        b_pyc = self.path("b", "m.pyc")
        b_src = self.path("b", "m.py")
        text = "x = 1\n"

        def same_copy():
            write(a_src, text)
            write(b_src, text)
            shutil.copystat(a_src, b_src)

        def other_size():
            write(a_src, text)
            write(b_src, text + "# more\n")
            shutil.copystat(a_src, b_src)

        def other_time():
            write(a_src, text)
            write(b_src, text)
            st = os.stat(a_src)
            os.utime(b_src, (st.st_atime, st.st_mtime - 100))

        def code_file_only():
            write(a_src, text)

        def nothing():
            pass

        cwd_string = self.path("<string>")
        cases = [
            # (files, __file__, co_filename, expected)
            (nothing, b_pyc, a_src, b_src),  # the code's file cannot be read
            (nothing, b_src, a_src, b_src),
            (same_copy, b_pyc, a_src, b_src),  # the source beside it is that very file
            (other_size, b_pyc, a_src, a_src),
            (other_time, b_pyc, a_src, a_src),
            (code_file_only, b_pyc, a_src, a_src),
            (code_file_only, self.path("b", "other.pyc"), a_src, a_src),  # another module
            (code_file_only, b_src, a_src, a_src),  # not a compiled module
            (nothing, self.path("a", "m.pyc"), a_src, a_src),  # the same module's names
            (same_copy, b_pyc, "<string>", cwd_string),
            (nothing, None, a_src, a_src),
        ]
        for make_files, module_file, code_file, expected in cases:
            shutil.rmtree(self.path("a"), True)
            shutil.rmtree(self.path("b"), True)
            make_files()
            g = {"__name__": "m"}
            if module_file is not None:
                g["__file__"] = module_file
            frame = module_frame(code_file, g)
            self.assertEqual(tracer.get_frame_file(frame), expected,
                             "%s with __file__ %s and code %s" % (make_files.__name__, module_file, code_file))

    def test_code_from_a_string_is_named_in_the_current_directory(self):
        frame = module_frame("<string>", {"__file__": self.path("m.py")})
        self.assertEqual(tracer.get_frame_file(frame), self.path("<string>"))
        # The first answer for a name is kept.
        os.mkdir(self.path("elsewhere"))
        os.chdir(self.path("elsewhere"))
        self.assertEqual(tracer.get_frame_file(module_frame("<string>")), self.path("<string>"))

    def test_relative_code_name_is_joined_to_the_directory_of_its_first_use(self):
        os.mkdir(self.path("sub"))
        frame = module_frame(os.path.join("sub", "..", "rel.py"))
        self.assertEqual(tracer.get_frame_file(frame), self.path("rel.py"))
        os.chdir(self.path("sub"))
        self.assertEqual(tracer.get_frame_file(frame), self.path("rel.py"))

    def test_names_at_the_length_limit(self):
        longest = "/" + "n" * 31999
        cases = [
            (longest, longest),
            (longest + "n", self.path("<filename too long>")),
            ("/" + "c" * 31995 + ".pyc", "/" + "c" * 31995 + ".py"),
            ("r" * 32000, self.path("r" * 32000)),
        ]
        for code_file, expected in cases:
            answer = tracer.get_frame_file(module_frame(code_file))
            self.assertTrue(answer == expected, "name of %d characters gave %r..." % (len(code_file), answer[:40]))

    def test_only_a_frame_is_accepted(self):
        for args in [(None,), (compile("1", "x.py", "eval"),), ()]:
            self.assertRaises(TypeError, tracer.get_frame_file, *args)


class RegisteredNameTest(FileNameTest):
    def test_traced_code_keeps_the_name_it_was_registered_with(self):
        traced = self.import_fresh(self.path("x"))
        tracer.start_trace()
        try:
            frame = traced.where()
        finally:
            tracer.stop_trace()
        untraced = self.import_fresh(self.path("x"))
        untraced_frame = untraced.where()
        expected = self.path("x", traced.__name__ + ".py")
        self.assertEqual(tracer.get_frame_file(frame), expected)

        # The source goes away and the modules claim a compiled file elsewhere: the choice
        # would now be the compiled file's source, but a registered name stays.
        for mod in (traced, untraced):
            os.remove(self.path("x", mod.__name__ + ".py"))
            mod.__file__ = self.path("y", mod.__name__ + ".pyc")
        self.assertEqual(tracer.get_frame_file(frame), expected)
        self.assertEqual(tracer.get_frame_file(traced.where()), expected)
        self.assertEqual(tracer.get_frame_file(untraced_frame), self.path("y", untraced.__name__ + ".py"))

    def test_frames_of_a_traced_program_report_absolute_names(self):
        # A package reached through a relative path entry and a symlink, with module code,
        # functions, methods, lambdas, generators and nested functions.
        os.makedirs(self.path("real", "pkg"))
        os.symlink(self.path("real"), self.path("root"))
        pkg = unique("pkg")
        os.rename(self.path("real", "pkg"), self.path("real", pkg))
        write(self.path("real", pkg, "__init__.py"), "import sys\nframes = [sys._getframe()]\n")
        write(self.path("real", pkg, "work.py"), """\
import sys
from . import frames
frames.append(sys._getframe())
class Worker(object):
    def run(self):
        frames.append(sys._getframe())
        return [f() for f in (lambda: frames.append(sys._getframe()),)]
def gen():
    frames.append(sys._getframe())
    yield 1
def outer():
    def inner():
        frames.append(sys._getframe())
    inner()
def main():
    Worker().run()
    list(gen())
    outer()
""")
        sys.path.insert(0, "root")
        tracer.start_trace()
        try:
            work = __import__(pkg + ".work", fromlist=["main"])
            work.main()
        finally:
            tracer.stop_trace()
        frames = sys.modules[pkg].frames
        self.assertEqual(len(frames), 6)
        os.chdir("/")
        expected = [self.path("root", pkg, "__init__.py")] + [self.path("root", pkg, "work.py")] * 5
        self.assertEqual([tracer.get_frame_file(f) for f in frames], expected)


if __name__ == "__main__":
    unittest.main()
