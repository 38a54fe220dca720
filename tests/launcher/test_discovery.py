"""Finding the installation: from the program's own path, else from the
registry value under HKEY_CURRENT_USER and then HKEY_LOCAL_MACHINE; choosing
bin\\quor.py or src\\quor.py; the error boxes when either is missing."""

import os
import unittest

from harness import (ANSI, KEY_ONLY, KEY_PATH, WineTestCase, setUpModule,  # noqa: F401
                     tearDownModule, winpath)


def join_path(directory, name):
    """The launcher's join: one backslash unless the directory ends in one."""
    if directory.endswith('\\') or directory.endswith('/'):
        return directory + name
    return directory + '\\' + name


class InstallLayoutTests(WineTestCase):
    """The program in <home>\\bin: home is its directory's parent when that
    holds LICENSE.txt and a quor.py."""

    def test_script_choice(self):
        # license, bin\quor.py (True, False or 'dir'), src\quor.py, script
        cases = [
            (True, True, False, r'bin\quor.py'),
            (True, False, True, r'src\quor.py'),
            (True, True, True, r'bin\quor.py'),
            (True, 'dir', True, r'src\quor.py'),
        ]
        self.set_registry()
        for i, (license, bin_quor, src_quor, script) in enumerate(cases):
            with self.subTest(license=license, bin_quor=bin_quor, src_quor=src_quor):
                home = self.make_install('inst%d' % i, license=license,
                                         bin_quor=bin_quor is True, src_quor=src_quor)
                if bin_quor == 'dir':
                    os.makedirs(os.path.join(home, 'bin', 'quor.py'))
                result = self.run_program(os.path.join(home, 'bin', 'launcher.exe'))
                self.assertNoBox(result)
                script_name = winpath(home) + '\\' + script
                out = result.stdout_text()
                self.assertIn('ZOVOVUVE IS %s\n' % winpath(home), out)
                self.assertIn('script_name = %s\n' % script_name, out)
                self.assertEqual(result.record.argv[1], script_name.encode(ANSI))

    def test_not_an_installation(self):
        # Without LICENSE.txt or without any quor.py the program's own path
        # is no installation, and with no registry value the start fails.
        detail = r'the %s\ZOVOVUVE registry key could not be found' % KEY_PATH
        cases = [
            ('console', False, True, True),
            ('console', True, False, False),
            ('console', False, False, False),
            ('gui', False, True, False),
        ]
        self.set_registry()
        for i, (program, license, bin_quor, src_quor) in enumerate(cases):
            with self.subTest(program=program, license=license, bin_quor=bin_quor,
                              src_quor=src_quor):
                home = self.make_install('inst%d' % i, license=license, bin_quor=bin_quor,
                                         src_quor=src_quor)
                exe = 'launcher.exe' if program == 'console' else 'launcher-gui.exe'
                result = self.run_program(os.path.join(home, 'bin', exe))
                self.assertFailed(result, program, detail)
                self.assertEqual(result.record.events, [])


class RegistryTests(WineTestCase):
    """The program outside any installation: the registry names the home."""

    def setUp(self):
        super(RegistryTests, self).setUp()
        self.home = self.make_install('inst', programs=())
        self.program = os.path.join(self.place_programs(os.path.join(self.tmp, 'away', 'bin')),
                                    'launcher.exe')

    def run_with_registry(self, hkcu=None, hklm=None, program=None, record_dir=None):
        self.set_registry(hkcu=hkcu, hklm=hklm)
        return self.run_program(program or self.program,
                                record_dir=record_dir or os.path.join(self.home, 'bin'))

    def assertRanWithHome(self, result, home):
        """The launcher ran the script with `home` (Windows text) as home."""
        self.assertNoBox(result)
        self.assertIn('ZOVOVUVE IS %s\n' % home, result.stdout_text())
        record = result.record
        self.assertEqual(record.argv[1], join_path(home, r'bin\quor.py').encode(ANSI))
        self.assertEqual(record.argv[4], home.encode('utf-8'))
        self.assertEqual(record.string('home'), join_path(home, r'bin\ZeVeza').encode(ANSI))
        self.assertTrue(record.string('path').startswith(
            (home + r'\bin\ZeVeza\DLLs;').encode(ANSI)))

    def test_hives_and_trailing_backslashes(self):
        home = winpath(self.home)
        other = winpath(self.make_install('other', programs=()))
        # HKCU value, HKLM value (None: no key), home used
        cases = [
            (home, None, home),
            (None, home, home),
            (KEY_ONLY, home, home),
            (home, other, home),
            (home + '\\', None, home),
            (None, home + '\\', home),
            (home + '\\\\', None, home + '\\'),
        ]
        for hkcu, hklm, expected in cases:
            with self.subTest(hkcu=hkcu, hklm=hklm):
                result = self.run_with_registry(hkcu=hkcu, hklm=hklm)
                self.assertRanWithHome(result, expected)

    def test_value_types_and_sizes(self):
        # The value's data is read as a text up to its first NUL whatever its
        # type; data that does not fit 2048 bytes with its NUL is not read,
        # and HKEY_LOCAL_MACHINE answers instead.
        home = winpath(self.home)
        cases = [
            (home.encode(ANSI) + b'\0' + b'rest', None),
            ('x' * 3000, home),
            (b'x' * 2048, home),
        ]
        for hkcu, hklm in cases:
            with self.subTest(hkcu=hkcu[:16], length=len(hkcu)):
                result = self.run_with_registry(hkcu=hkcu, hklm=hklm)
                self.assertRanWithHome(result, home)

    def test_empty_value(self):
        # An empty home: names are then relative to the current directory,
        # and the home's UTF-8 form comes from the 7-bit fall-back.
        current = os.path.join(self.tmp, 'current')
        os.makedirs(os.path.join(current, 'bin'))
        with open(os.path.join(current, 'bin', 'quor.py'), 'w'):
            pass
        self.set_registry(hkcu='')
        result = self.run_program(self.program, cwd=current)
        self.assertFailed(result, 'console',
                          r'cannot find Python27.dll in either \bin or in the PATH')
        out = result.stdout_text()
        for line in ['ZOVOVUVE IS \n', 'script_name = bin\\quor.py\n', 'AnsiToUtf8("") called\n',
                     'Unable to get length of WideChar buffer: ansi = \nWin32 error message: ',
                     'Backup ansi -> utf8 conversion: is_7bit_ascii = 1\n', 'argv[4] = \n']:
            self.assertIn(line, out)

    def test_registry_home_is_not_checked_for_license(self):
        home = self.make_install('bare', license=False, programs=())
        result = self.run_with_registry(hkcu=winpath(home),
                                        record_dir=os.path.join(home, 'bin'))
        self.assertRanWithHome(result, winpath(home))

    def test_registry_home_without_script(self):
        home = self.make_install('empty', bin_quor=False, programs=())
        for program in ('console', 'gui'):
            with self.subTest(program=program):
                exe = self.program if program == 'console' else os.path.join(
                    os.path.dirname(self.program), 'launcher-gui.exe')
                result = self.run_with_registry(hkcu=winpath(home), program=exe,
                                                record_dir=os.path.join(home, 'bin'))
                self.assertFailed(result, program, 'the quor.py file is missing')
                self.assertEqual(result.record.events, [])

    def test_no_registry_value(self):
        detail = r'the %s\ZOVOVUVE registry key could not be found' % KEY_PATH
        for hkcu, hklm in ((None, None), (KEY_ONLY, KEY_ONLY)):
            with self.subTest(hkcu=hkcu, hklm=hklm):
                result = self.run_with_registry(hkcu=hkcu, hklm=hklm)
                self.assertFailed(result, 'console', detail)

    def test_program_at_a_drive_root(self):
        # Q:\launcher.exe has no parent directory to be a home: the path walk
        # finds one backslash only, and the registry decides.
        root = os.path.join(self.tmp, 'drive')
        self.place_programs(root)
        link = os.path.join(os.environ['WINEPREFIX'], 'dosdevices', 'q:')
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(root, link)
        self.addCleanup(os.remove, link)
        self.set_registry(hkcu=winpath(self.home))
        result = self.run_program(os.path.join(root, 'launcher.exe'),
                                  application='Q:\\launcher.exe',
                                  record_dir=os.path.join(self.home, 'bin'))
        self.assertRanWithHome(result, winpath(self.home))
        self.assertEqual(result.record.argv[0], b'Q:\\launcher.exe')


if __name__ == '__main__':
    unittest.main()
