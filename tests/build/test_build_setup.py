"""The build's own set-up, as a newcomer meets it: how the build runs its
sub-builds, what a user without root is told to install, and whether the
packages installed are enough for a clean build.

Runs under Debian's python3, with MORVANTILE_SOURCE_DIR and
MORVANTILE_BUILD_DIR (a configured build directory) in the environment.  The
scripts run here with stand-ins for the programs they call (id, dpkg,
dpkg-query), which record what they were given: nothing is installed."""

from __future__ import print_function

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get('MORVANTILE_SOURCE_DIR', '')
BUILD_DIR = os.environ.get('MORVANTILE_BUILD_DIR', '')
# A module built with link-time optimization (empty when the build has none), and the
# build's Ninja (empty when it is not a Ninja build).
LTO_MODULE = os.environ.get('MORVANTILE_LTO_MODULE', '')
NINJA = os.environ.get('MORVANTILE_NINJA', '')


class StandIns(object):
    """A folder of stand-in programs put first on PATH; each one appends a
    line to a log: its name and its arguments."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='standins-')
        self.log = os.path.join(self.dir, 'log')

    def add(self, name, body=''):
        path = os.path.join(self.dir, name)
        with open(path, 'w') as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "%s $*" >> "%s"\n%s\n' % (name, self.log, body))
        os.chmod(path, stat.S_IRWXU)

    def env(self):
        return dict(os.environ, PATH=self.dir + os.pathsep + os.environ['PATH'])

    def calls(self, name):
        try:
            with open(self.log) as f:
                return [line.rstrip('\n') for line in f if line.startswith(name + ' ')]
        except IOError:
            return []

    def close(self):
        shutil.rmtree(self.dir, True)


def ninja_blocks(path):
    """The statements of a Ninja file, each as its lines."""
    blocks, block = [], []
    with open(path) as f:
        for line in f:
            if line.strip():
                block.append(line.rstrip('\n'))
            elif block:
                blocks.append(block)
                block = []
    if block:
        blocks.append(block)
    return blocks


class JobsTests(unittest.TestCase):
    """JOBS bounds the build: the Windows and launcher sub-builds, each a
    Ninja of its own run as one job of the main build, run one job each."""

    def test_sub_builds_run_one_job(self):
        ninja_file = os.path.join(BUILD_DIR, 'build.ninja')
        if not os.path.isfile(ninja_file):
            self.skipTest('no Ninja build in %s' % BUILD_DIR)
        steps = [b for b in ninja_blocks(ninja_file)
                 if any(line.strip().startswith('DESC = Performing build step for') for line in b)]
        if not steps:
            self.skipTest('no sub-build configured (no mingw-w64)')
        for step in steps:
            description = [line.strip() for line in step if 'DESC = ' in line][0]
            with self.subTest(step=description):
                command = [line.strip() for line in step if line.strip().startswith('COMMAND = ')]
                self.assertEqual(len(command), 1, step)
                self.assertRegex(command[0], r' --build \S+ -j 1$')


class MissingPackagesTests(unittest.TestCase):
    """A user without root is shown the command that installs what is
    missing, to be run as root: a minimal system has no sudo."""

    def test_command_to_run_as_root(self):
        cases = [
            (['g++', 'cmake'],
             'apt-get update && apt-get install -y --no-install-recommends g++ cmake'),
            (['wine', 'wine32:i386'],
             'dpkg --add-architecture i386 && apt-get update && '
             'apt-get install -y --no-install-recommends wine wine32:i386'),
        ]
        for packages, command in cases:
            with self.subTest(packages=packages):
                standins = StandIns()
                self.addCleanup(standins.close)
                standins.add('id', 'echo 1000')
                standins.add('dpkg-query')  # nothing installed
                standins.add('dpkg', '[ "$1" = --print-architecture ] && echo amd64; exit 0')
                script = os.path.join(SOURCE_DIR, 'scripts', 'packages.sh')
                proc = subprocess.Popen(['bash', '-c', '. "$1"; shift; ensure_packages run-tests "$@"',
                                         'bash', script] + packages,
                                        env=standins.env(), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, universal_newlines=True)
                out, err = proc.communicate()
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(err, 'run-tests: these Debian packages are missing: %s\n'
                                      'As root, run:\n    %s\n' % (' '.join(packages), command))
                # Nothing was changed: no architecture added, nothing installed.
                self.assertEqual([c for c in standins.calls('dpkg') if '--add-architecture' in c], [])


class ExampleCommandTests(unittest.TestCase):
    """scripts/run-example leaves nothing behind in the temporary folder."""

    def test_nothing_left_in_the_temporary_folder(self):
        standins = StandIns()
        self.addCleanup(standins.close)
        standins.add('dpkg-query', "printf 'ii '")  # every package installed
        standins.add('cmake')
        standins.add('python', 'exit 1')  # the session: the example program ends with 1
        scratch = tempfile.mkdtemp(prefix='run-example-')
        self.addCleanup(shutil.rmtree, scratch, True)
        tmp = os.path.join(scratch, 'tmp')
        os.mkdir(tmp)
        env = dict(standins.env(), TMPDIR=tmp, BUILD_DIR=os.path.join(scratch, 'build'),
                   PYTHON=os.path.join(standins.dir, 'python'))
        proc = subprocess.Popen([os.path.join(SOURCE_DIR, 'scripts', 'run-example')], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        out, err = proc.communicate()
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(len(standins.calls('python')), 1, err)
        self.assertEqual(os.listdir(tmp), [])


def listed_packages(name):
    """A package list of scripts/packages.sh."""
    out = subprocess.check_output(['bash', '-c', '. "$1"; printf "%%s\\n" "${%s[@]}"' % name, 'bash',
                                   os.path.join(SOURCE_DIR, 'scripts', 'packages.sh')],
                                  universal_newlines=True)
    return out.split()


def minimal_system_programs(packages, folder):
    """Fills `folder` with links to the programs that a minimal Debian system
    (its essential and required packages) with `packages` and what they
    depend on installed would have, as far as this machine has them."""
    native = subprocess.check_output(['dpkg', '--print-architecture'], universal_newlines=True).strip()
    installed = {}  # name as apt-cache says it -> the installed package, with its architecture
    minimal = set()
    table = subprocess.check_output(['dpkg-query', '-W', '-f', '${db:Status-Abbrev}|${Package}|'
                                     '${Architecture}|${Essential}|${Priority}\\n'],
                                    universal_newlines=True)
    for line in table.splitlines():
        status, name, arch, essential, priority = line.split('|')
        if status != 'ii ':
            continue
        instance = '%s:%s' % (name, arch)
        installed[name if arch in (native, 'all') else instance] = instance
        if arch in (native, 'all') and (essential == 'yes' or priority == 'required'):
            minimal.add(instance)
    out = subprocess.check_output(['apt-cache', 'depends', '--recurse', '--installed',
                                   '--no-recommends', '--no-suggests', '--no-conflicts',
                                   '--no-breaks', '--no-replaces', '--no-enhances'] + packages,
                                  universal_newlines=True)
    wanted = minimal | {installed[line] for line in out.splitlines() if line in installed}
    files = subprocess.check_output(['dpkg-query', '-L'] + sorted(wanted), universal_newlines=True)
    for path in files.splitlines():
        if (os.path.dirname(path) in ('/bin', '/sbin', '/usr/bin', '/usr/sbin')
                and not os.path.isdir(path) and os.path.lexists(path)):
            link = os.path.join(folder, os.path.basename(path))
            if not os.path.lexists(link):
                os.symlink(path, link)


class BuildPackagesTests(unittest.TestCase):
    """The packages that scripts/run-example installs are enough for the
    module's build to run cleanly on a minimal system."""

    def test_module_link_prints_nothing(self):
        # The link of a module built with link-time optimization, as Ninja has it, with
        # nothing on PATH but the programs of a minimal system and of the build's packages.
        if not LTO_MODULE or not NINJA:
            self.skipTest('no module is built with link-time optimization by Ninja')
        for tool in ('dpkg-query', 'apt-cache'):
            if not shutil.which(tool):
                self.skipTest('not a Debian system (no %s)' % tool)
        target = os.path.relpath(LTO_MODULE, BUILD_DIR)
        command = subprocess.check_output([NINJA, '-C', BUILD_DIR, '-t', 'commands', '-s', target],
                                          universal_newlines=True).splitlines()[-1]
        scratch = tempfile.mkdtemp(prefix='link-')
        self.addCleanup(shutil.rmtree, scratch, True)
        programs = os.path.join(scratch, 'bin')
        os.mkdir(programs)
        minimal_system_programs(listed_packages('BUILD_PACKAGES'), programs)
        self.assertIn(' -o %s ' % target, command)
        command = command.replace(' -o %s ' % target,
                                  ' -o %s ' % os.path.join(scratch, os.path.basename(target)))
        proc = subprocess.Popen(['/bin/sh', '-c', command], cwd=BUILD_DIR,
                                env={'PATH': programs, 'LC_ALL': 'C.UTF-8'},
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True)
        out = proc.communicate()[0]
        self.assertEqual(proc.returncode, 0, out)
        self.assertEqual(out, '')


if __name__ == '__main__':
    unittest.main()
