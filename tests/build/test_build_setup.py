"""The build's own set-up, as a newcomer meets it: how the build runs its
sub-builds.

Runs under Debian's python3, with MORVANTILE_SOURCE_DIR and
MORVANTILE_BUILD_DIR (a configured build directory) in the environment."""

from __future__ import print_function

import os
import unittest

SOURCE_DIR = os.environ.get('MORVANTILE_SOURCE_DIR', '')
BUILD_DIR = os.environ.get('MORVANTILE_BUILD_DIR', '')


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


if __name__ == '__main__':
    unittest.main()
