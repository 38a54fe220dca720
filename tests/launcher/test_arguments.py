# -*- coding: utf-8 -*-
"""The argument vector the script receives, as the Python27.dll double
recorded it: NT-family systems (the wide command line, home and user
arguments in UTF-8) and the other family (Wine reporting Windows 98 to the
program: plain copies in the ANSI code page); the console program against the
windowed one; a command line the two splitters disagree on."""

import os
import unittest

from harness import (ANSI, MINUS_ONE, WineTestCase, setUpModule,  # noqa: F401
                     tearDownModule, winpath)

EXE = {'console': 'launcher.exe', 'gui': 'launcher-gui.exe'}
# é is in the ANSI code page (cp1252), the Greek letters and the snowman are not.
USER_ARGS = [u'plain', u'with space', u'', u'caf\u00e9', u'\u03b1\u03b2\u03b3\u2603']


class ArgumentVectorTests(WineTestCase):

    def setUp(self):
        super(ArgumentVectorTests, self).setUp()
        # A home whose name is ANSI but not ASCII shows which entries are
        # converted to UTF-8 and which stay in the ANSI code page.
        self.home = self.make_install(u'inst-\u00e9')
        self.home_win = winpath(self.home)

    def run_launcher(self, program, args, versions=None):
        self.set_registry(versions=versions)
        exe = os.path.join(self.home, 'bin', EXE[program])
        return exe, self.run_program(exe, args)

    def test_nt_family(self):
        for program in ('console', 'gui'):
            with self.subTest(program=program):
                exe, result = self.run_launcher(program, USER_ARGS)
                self.assertNoBox(result)
                expected = [winpath(exe).encode(ANSI),
                            (self.home_win + r'\bin\quor.py').encode(ANSI),
                            b'--utf8-args', b'--use-quorhome', self.home_win.encode('utf-8')]
                if program == 'gui':
                    expected.append(b'--squelch-output')
                expected += [a.encode('utf-8') for a in USER_ARGS]
                self.assertEqual(result.record.argv, expected)
                # the runtime's own strings stay ANSI
                self.assertEqual(result.record.string('home'),
                                 (self.home_win + r'\bin\ZeVeza').encode(ANSI))
                if program == 'console':
                    out = result.stdout.replace(b'\r\n', b'\n')
                    self.assertIn(b'Using wide api\n', out)
                    self.assertIn(b'AnsiToUtf8("' + self.home_win.encode(ANSI) + b'") called\n',
                                  out)
                    listing = [b'argc = %d' % len(expected)] + [
                        b'argv[%d] = %s' % (i, a) for i, a in enumerate(expected)]
                    start = out.index(b'argc = ')
                    self.assertEqual(out[start:].split(b'\n')[:len(listing)], listing)

    def test_other_family(self):
        ansi_args = [u'plain', u'with space', u'caf\u00e9']
        for program in ('console', 'gui'):
            with self.subTest(program=program):
                exe, result = self.run_launcher(program, ansi_args,
                                                versions={EXE[program]: 'win98'})
                self.assertNoBox(result)
                expected = [winpath(exe).encode(ANSI),
                            (self.home_win + r'\bin\quor.py').encode(ANSI),
                            b'--use-quorhome', self.home_win.encode(ANSI)]
                if program == 'gui':
                    expected.append(b'--squelch-output')
                expected += [a.encode(ANSI) for a in ansi_args]
                self.assertEqual(result.record.argv, expected)
                if program == 'console':
                    self.assertIn('Not using wide api\n', result.stdout_text())

    def test_splitters_disagree(self):
        # The C run-time reads "a"" b" as one argument (a" b), the wide
        # splitter as two: the vector cannot be built, and the runtime is not
        # even loaded.
        self.set_registry()
        for program in ('console', 'gui'):
            with self.subTest(program=program):
                exe = os.path.join(self.home, 'bin', EXE[program])
                result = self.run_program(exe, command_line='"%s" "a"" b"' % winpath(exe))
                self.assertFailed(result, program,
                                  'cannot parse the command line: wide arg count != argc')
                self.assertEqual(result.record.events, [])
                self.assertEqual(result.exit_code, 0 if program == 'console' else MINUS_ONE)


if __name__ == '__main__':
    unittest.main()
