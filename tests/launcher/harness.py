"""Shared machinery of the launcher tests: installations laid out in a
temporary directory, runs of the real executables under Wine through
runbox.exe, the records of the Python27.dll double, and the registry.

The programs are started by runbox.exe, which gives the launcher an exact
command line, reads the caption and text of every message box the launcher
opens, dismisses it, and reports the launcher's exit code as Windows sees it.
All output goes to files, never to pipes: a Wine process that outlives its
test can then hold nothing the test waits for.
"""

from __future__ import print_function

import binascii
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import winesession

CAPTION = 'Quor IDE could not start'
KEY_PATH = r'SOFTWARE\VARDENTHOLMUS\ZUZIVOR\5.0\INSTALL'
VALUE_NAME = 'ZOVOVUVE'
ANSI = 'cp1252'  # Wine's ANSI code page in the C.UTF-8 locale of winesession

BUILD_DIR = os.environ.get('LAUNCHER_BUILD_DIR', '')
ARCHS = [a for a in os.environ.get('LAUNCHER_ARCHS', '').split(',') if a]
SUPPORT_EMAIL = os.environ.get('LAUNCHER_SUPPORT_EMAIL', '')
# The programs under test: one width per run of a test module.
ARCH = os.environ.get('LAUNCHER_ARCH', 'x86_64')
ARCH_DIR = os.path.join(BUILD_DIR, ARCH)
PROGRAMS = {
    'console': os.path.join(ARCH_DIR, 'launcher.exe'),
    'gui': os.path.join(ARCH_DIR, 'launcher-gui.exe'),
}
RUNBOX = os.path.join(ARCH_DIR, 'runbox.exe')
# The registry view the programs read is that of their width: a 32-bit
# program's HKLM\SOFTWARE is another key than a 64-bit one's.  Wine's reg.exe
# of the same width writes it (plain `wine reg` is the 32-bit one whenever
# wine32 is installed, and Wine's /reg:64 does not reach key deletions).
REGISTRY_WIDTH = 32 if ARCH == 'i686' else 64
RUN_TIMEOUT_MS = 30000
MINUS_ONE = 4294967295  # exit code -1 as Windows reports it
KEY_ONLY = object()  # set_registry: the key without the value

_session = {'state': None, 'owned': False}


def setUpModule():
    """Joins the CTest fixture's Wine session, or starts one for a run by hand."""
    state = winesession.read_state(os.environ['MORVANTILE_WINE_STATE'])
    if state is None:
        state = winesession.start()
        _session['owned'] = True
    _session['state'] = state
    if not state.get('display'):
        sys.stderr.write('note: no display (Xvfb): message boxes close at once and only the '
                         'console program\'s diagnostics show their text\n')


def tearDownModule():
    if _session['owned']:
        winesession.stop()


def display():
    return (_session['state'] or {}).get('display')


def boxes_visible():
    """Message boxes open (and are read by runbox) only on a display."""
    return bool(display())


def double_dll(variant='full'):
    return os.path.join(ARCH_DIR, 'doubles', variant, 'Python27.dll')


winpath = winesession.winpath


def to_hex(data):
    return binascii.hexlify(data).decode('ascii')


def from_hex(text):
    return None if text == '-' else binascii.unhexlify(text)


def quote_args(args):
    """A Windows command line that the C run-time splits back into `args`."""
    return subprocess.list2cmdline(args)


def box_text(detail):
    return '%s because %s.  Please report this error to %s.' % (CAPTION, detail, SUPPORT_EMAIL)


class Box(object):
    def __init__(self, caption):
        self.caption = caption
        self.items = []  # (class, id, style, visible, text)

    @property
    def texts(self):
        """Texts of the visible static controls: the message."""
        return [t for c, i, s, v, t in self.items
                if c.lower() == 'static' and v and t and (s & 0xF) != 3]

    @property
    def has_icon(self):
        return any(c.lower() == 'static' and v and (s & 0xF) == 3  # SS_ICON
                   for c, i, s, v, t in self.items)


class Result(object):
    """What one run of a program left: its output, boxes and exit code."""

    def __init__(self, stdout, report, record):
        self.stdout = stdout
        self.boxes = []
        self.exit_code = None
        self.timed_out = False
        self.spawn_error = None  # the Windows error when runbox could not start the program
        self.record = record
        for line in report.splitlines():
            fields = line.split('\t')
            if fields[0] == 'box':
                self.boxes.append(Box(from_hex(fields[1]).decode('utf-8') if fields[1] else ''))
            elif fields[0] == 'item':
                text = from_hex(fields[5]).decode('utf-8') if fields[5] else ''
                self.boxes[-1].items.append((from_hex(fields[1]).decode('utf-8'),
                                             int(fields[2]), int(fields[3], 16),
                                             fields[4] == '1', text))
            elif fields[0] == 'exit':
                self.exit_code = int(fields[1])
            elif fields[0] == 'timeout':
                self.timed_out = True
            elif fields[0] == 'spawn-failed':
                self.spawn_error = int(fields[1])
            else:
                raise AssertionError('runbox: %r' % line)

    def stdout_text(self):
        """Standard output with the C run-time's line ends made "\n"."""
        return self.stdout.replace(b'\r\n', b'\n').decode('latin-1')


class Record(object):
    """The calls the Python27.dll double received, from its log."""

    def __init__(self, text):
        self.lines = [l.split('\t') for l in text.splitlines() if l]

    @property
    def events(self):
        return [l[0] for l in self.lines]

    def first(self, kind):
        for l in self.lines:
            if l[0] == kind:
                return l
        return None

    @property
    def attached(self):
        line = self.first('attach')
        return from_hex(line[1]).decode('utf-8') if line else None

    def string(self, kind):
        return from_hex(self.first(kind)[1])

    def flags(self, kind):
        """(optimize, ignore environment, no site) when `kind` was called."""
        return tuple(int(x) for x in self.first(kind)[-1].split()[1:])

    @property
    def argv(self):
        return [from_hex(l[2]) if len(l) > 2 and l[2] else b''
                for l in self.lines if l[0] == 'argv']

    @property
    def main(self):
        """(argc, home, search path) as Py_Main saw them."""
        line = self.first('main')
        return int(line[1]), from_hex(line[2]), from_hex(line[3])

    @property
    def returned(self):
        line = self.first('return')
        return int(line[1]) if line else None


class WineTestCase(unittest.TestCase):
    """Base of the tests that run the launcher; gives each test a scratch
    directory and undoes its registry changes."""

    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='launcher-test-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.registry_touched = False

    def tearDown(self):
        if self.registry_touched:
            self.set_registry()

    # -- layouts -----------------------------------------------------------

    def make_install(self, name='inst', license=True, bin_quor=True, src_quor=False,
                     dll='full', programs=('console', 'gui')):
        """An installation directory; answers its Unix path."""
        home = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(home, 'bin'))
        os.makedirs(os.path.join(home, 'src'))
        if license:
            touch(os.path.join(home, 'LICENSE.txt'))
        if bin_quor:
            touch(os.path.join(home, 'bin', 'quor.py'))
        if src_quor:
            touch(os.path.join(home, 'src', 'quor.py'))
        if dll:
            shutil.copy(double_dll(dll), os.path.join(home, 'bin'))
        for program in programs:
            shutil.copy(PROGRAMS[program], os.path.join(home, 'bin'))
        return home

    def place_programs(self, directory):
        """Both programs copied into `directory`; answers it."""
        if not os.path.isdir(directory):
            os.makedirs(directory)
        for program in PROGRAMS.values():
            shutil.copy(program, directory)
        return directory

    def record_in(self, directory):
        path = os.path.join(directory, 'python27-double.log')
        if not os.path.exists(path):
            return Record('')
        with open(path) as f:
            return Record(f.read())

    # -- runs --------------------------------------------------------------

    def run_program(self, exe, args=(), command_line=None, cwd=None, path_dirs=(),
                    record_dir=None, application=None):
        """Runs `exe` (a Unix path) with `args` under runbox.exe.

        `application` is the program's Windows name (default: through Z:);
        `command_line` replaces the quoted program and arguments when given;
        `path_dirs` go to the front of PATH; `record_dir` is where the double
        writes its log (default: the program's directory)."""
        exe_win = application or winpath(exe)
        record_dir = record_dir or os.path.dirname(exe)
        try:
            os.remove(os.path.join(record_dir, 'python27-double.log'))
        except OSError:
            pass
        if command_line is None:
            command_line = quote_args([exe_win] + list(args))
        run_dir = tempfile.mkdtemp(prefix='run-', dir=self.tmp)
        report = os.path.join(run_dir, 'report.txt')
        stdout_path = os.path.join(run_dir, 'stdout.txt')
        env = winesession.wine_env(display())
        if path_dirs:
            env['WINEPATH'] = ';'.join(winpath(d) for d in path_dirs)
        run = winesession.run([RUNBOX, winpath(report), str(RUN_TIMEOUT_MS), exe_win,
                               to_hex(command_line.encode('utf-8'))],
                              cwd=cwd or self.tmp, env=env, timeout=RUN_TIMEOUT_MS / 1000.0 + 60,
                              stdout_path=stdout_path)
        # Shown by CTest only when the test fails: what Wine did in each run.
        sys.stderr.write(run.describe() + '\n')
        self.assertFalse(run.timed_out, 'runbox.exe did not finish:\n' + run.describe())
        report_text = ''
        if os.path.exists(report):
            with open(report) as f:
                report_text = f.read()
        record = self.record_in(record_dir)
        result = Result(run.stdout, report_text, record)
        if result.spawn_error is not None:
            self.fail('runbox could not start %s: Windows error %d\n%s'
                      % (exe_win, result.spawn_error, run.describe()))
        self.assertFalse(result.timed_out, 'the program was still running after %d ms' %
                         RUN_TIMEOUT_MS)
        if result.exit_code is None:
            self.fail('runbox reported no exit: %r\n%s' % (report_text, run.describe()))
        return result

    # -- registry ----------------------------------------------------------

    def set_registry(self, hkcu=None, hklm=None, versions=None):
        """Sets the install value under each hive: None removes the key,
        KEY_ONLY leaves the key without the value, a text is a REG_SZ value
        and bytes a REG_BINARY one.  `versions` maps program names to a
        Windows version that Wine reports to them ("win98", ...).  Every
        other setting of ours is removed."""
        lines = ['Windows Registry Editor Version 5.00', '',
                 r'[-HKEY_CURRENT_USER\SOFTWARE\VARDENTHOLMUS]',
                 r'[-HKEY_LOCAL_MACHINE\SOFTWARE\VARDENTHOLMUS]']
        for program in PROGRAMS.values():
            lines.append(r'[-HKEY_CURRENT_USER\Software\Wine\AppDefaults\%s]'
                         % os.path.basename(program))
        for hive, value in (('HKEY_CURRENT_USER', hkcu), ('HKEY_LOCAL_MACHINE', hklm)):
            if value is None:
                continue
            lines.append('[%s\\%s]' % (hive, KEY_PATH))
            if isinstance(value, bytes):
                lines.append('"%s"=hex:%s' % (VALUE_NAME, ','.join('%02x' % b for b in bytearray(value))))
            elif value is not KEY_ONLY:
                lines.append('"%s"="%s"' % (VALUE_NAME, value.replace('\\', '\\\\')))
        for program, version in sorted((versions or {}).items()):
            lines.append(r'[HKEY_CURRENT_USER\Software\Wine\AppDefaults\%s]' % program)
            lines.append('"Version"="%s"' % version)
        reg_file = os.path.join(self.tmp, 'settings.reg')
        with open(reg_file, 'wb') as f:
            f.write(('\r\n'.join(lines) + '\r\n').encode('utf-16'))
        self.registry_touched = True
        run = winesession.run(['reg', 'import', winpath(reg_file)], width=REGISTRY_WIDTH,
                              env=winesession.wine_env(display()), timeout=60)
        self.assertEqual(run.status, 0, 'reg import failed:\n' + run.describe())

    # -- checks ------------------------------------------------------------

    def assertErrorBox(self, result, program, detail):
        """One error box with `detail`, seen on the display and, in the
        console program, in its diagnostics."""
        text = box_text(detail)
        if program == 'console':
            self.assertIn('Displaying MessageBox: %s -- %s' % (CAPTION, text),
                          result.stdout_text())
        if not boxes_visible():
            return
        self.assertEqual(len(result.boxes), 1, 'boxes: %r' % [b.texts for b in result.boxes])
        box = result.boxes[0]
        self.assertEqual(box.caption, CAPTION)
        self.assertEqual(box.texts, [text])
        self.assertTrue(box.has_icon, 'the box shows no icon')

    def assertNoBox(self, result):
        self.assertNotIn('Displaying MessageBox', result.stdout_text())
        self.assertEqual([b.texts for b in result.boxes], [])

    def assertFailed(self, result, program, detail):
        """The launcher stopped with one box before running anything."""
        self.assertErrorBox(result, program, detail)
        self.assertNotIn('main', result.record.events)
        self.assertEqual(result.exit_code, 0 if program == 'console' else MINUS_ONE)


def touch(path):
    with open(path, 'w'):
        pass
