"""Loading and configuring the Python runtime library (the Python27.dll
double): where it is found, the seven names it must export, the order of
configuration, the strings handed over, and the exit status of each
program."""

import os
import shutil
import unittest

from harness import (ANSI, MINUS_ONE, WineTestCase, double_dll, setUpModule,  # noqa: F401
                     tearDownModule, winpath)

NAMES = ['Py_IgnoreEnvironmentFlag', 'Py_OptimizeFlag', 'Py_NoSiteFlag', 'Py_Main',
         'Py_Initialize', 'PySys_SetPath', 'Py_SetPythonHome']
EXE = {'console': 'launcher.exe', 'gui': 'launcher-gui.exe'}


def search_path(home):
    return ('{0}\\bin\\ZeVeza\\DLLs;{0}\\bin\\ZeVeza\\Python27.zip;{0}\\bin\\ZeVeza\\lib;'
            '{0}\\bin\\ZeVeza\\lib\\plat-win'.format(home))


class ConfigurationTests(WineTestCase):

    def setUp(self):
        super(ConfigurationTests, self).setUp()
        self.set_registry()

    def test_configuration_order_and_strings(self):
        home = self.make_install()
        bin_dir = os.path.join(home, 'bin')
        result = self.run_program(os.path.join(bin_dir, 'launcher.exe'))
        self.assertNoBox(result)
        record = result.record
        # Loaded from the installation, then: home, initialise, search path,
        # main function, each once and in this order.
        self.assertEqual(record.attached, winpath(os.path.join(bin_dir, 'Python27.dll')))
        self.assertEqual(record.events[:5], ['attach', 'home', 'init', 'path', 'main'])
        self.assertEqual(record.events.count('main'), 1)
        # All three flags are set before the home is.
        self.assertEqual(record.flags('home'), (1, 1, 1))
        python_home = (winpath(home) + r'\bin\ZeVeza').encode(ANSI)
        self.assertEqual(record.string('home'), python_home)
        self.assertEqual(record.string('path'), search_path(winpath(home)).encode(ANSI))
        # Both strings are still intact when the script runs: the runtime
        # keeps the pointers it was given.
        argc, home_now, path_now = record.main
        self.assertEqual((home_now, path_now), (python_home, search_path(winpath(home)).encode(ANSI)))
        self.assertEqual(argc, len(record.argv))

    def test_dll_on_path_only(self):
        home = self.make_install(dll=None)
        path_dir = os.path.join(self.tmp, 'on-path')
        os.makedirs(path_dir)
        shutil.copy(double_dll(), path_dir)
        result = self.run_program(os.path.join(home, 'bin', 'launcher.exe'),
                                  path_dirs=[path_dir], record_dir=path_dir)
        self.assertNoBox(result)
        self.assertEqual(result.record.attached, winpath(os.path.join(path_dir, 'Python27.dll')))
        self.assertIn('main', result.record.events)

    def test_no_dll_anywhere(self):
        # A Python27.dll in the current directory does not count: the bare
        # name is looked up without it.
        home = self.make_install(dll=None)
        current = os.path.join(self.tmp, 'current')
        os.makedirs(current)
        shutil.copy(double_dll(), current)
        detail = 'cannot find Python27.dll in either %s\\bin or in the PATH' % winpath(home)
        for program in ('console', 'gui'):
            for cwd in (self.tmp, current):
                with self.subTest(program=program, cwd=cwd):
                    result = self.run_program(os.path.join(home, 'bin', EXE[program]), cwd=cwd,
                                              record_dir=current)
                    self.assertFailed(result, program, detail)
                    self.assertEqual(result.record.events, [])

    def test_missing_names(self):
        # The first missing name in binding order is reported, and nothing of
        # the runtime is called.
        cases = [(name, name) for name in NAMES]
        cases.append(('Py_Main-Py_SetPythonHome', 'Py_Main'))
        for variant, reported in cases:
            with self.subTest(missing=variant):
                home = self.make_install('inst-' + variant, dll='no-' + variant,
                                         programs=('console',))
                result = self.run_program(os.path.join(home, 'bin', 'launcher.exe'))
                self.assertFailed(result, 'console', 'cannot find %s in Python27.dll' % reported)
                self.assertEqual(result.record.events, ['attach'])


class ExitStatusTests(WineTestCase):
    """The console program always exits with 0; the windowed one with the
    script's result, or -1 when the launcher fails."""

    def test_exit_status(self):
        home = self.make_install()
        # Not an installation, and the registry names it too: no script.
        broken = self.make_install('broken', bin_quor=False)
        self.set_registry(hkcu=winpath(broken))
        cases = [
            ('console', home, ['--double-result=7'], 0),
            ('gui', home, ['--double-result=7'], 7),
            ('gui', home, [], 0),
            ('console', broken, [], 0),
            ('gui', broken, [], MINUS_ONE),
        ]
        for program, install, args, status in cases:
            with self.subTest(program=program, install=os.path.basename(install), args=args):
                result = self.run_program(os.path.join(install, 'bin', EXE[program]), args)
                self.assertEqual(result.exit_code, status)
                if install is home:
                    self.assertNoBox(result)
                    self.assertEqual(result.record.returned, 7 if args else 0)
                else:
                    self.assertErrorBox(result, program, 'the quor.py file is missing')

    def test_windowed_program_prints_nothing(self):
        self.set_registry()
        home = self.make_install()
        ok = self.run_program(os.path.join(home, 'bin', 'launcher-gui.exe'), ['x'])
        os.remove(os.path.join(home, 'bin', 'quor.py'))
        failed = self.run_program(os.path.join(home, 'bin', 'launcher-gui.exe'), ['x'])
        self.assertEqual((ok.stdout, failed.stdout), (b'', b''))


if __name__ == '__main__':
    unittest.main()
