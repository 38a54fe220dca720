"""Fetches an interpreter's headers for the Windows build from Debian's source
package of that interpreter: its Include folder and its Windows pyconfig.h
(PC/pyconfig.h), which no binary package carries.

    python3 fetch_python_headers.py --package python3.11 --suite bookworm \
        --mirror http://deb.debian.org/debian --dest DIR

apt-get does the fetching, with a source list, state and cache of its own
under DIR (nothing of the machine's apt configuration is changed, and no root
is needed); it checks the package's files against the suite's signed index.
The headers land in DIR/include, the upstream version in DIR/version.  A
second run with the headers in place does nothing.  On failure the reason is
printed and the exit status is 1.
"""

from __future__ import print_function

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tarfile

KEYRING = '/usr/share/keyrings/debian-archive-keyring.gpg'


def apt_options(dest):
    apt = os.path.join(dest, 'apt')
    options = {
        'Dir::Etc::SourceList': os.path.join(apt, 'sources.list'),
        'Dir::Etc::SourceParts': os.path.join(apt, 'sources.list.d'),
        'Dir::Etc::Preferences': os.path.join(apt, 'preferences'),
        'Dir::Etc::PreferencesParts': os.path.join(apt, 'preferences.d'),
        'Dir::State': os.path.join(apt, 'state'),
        'Dir::State::status': os.path.join(apt, 'status'),
        'Dir::Cache': os.path.join(apt, 'cache'),
        'Debug::NoLocking': 'true',
        # Offline, configuring must not hang for long on a mirror out of reach.
        'Acquire::http::Timeout': '30',
        'Acquire::Retries': '1',
    }
    if os.getuid() == 0:
        # apt would hand the downloads to its unprivileged user, which may not
        # write into a build directory.
        options['APT::Sandbox::User'] = 'root'
    args = []
    for key, value in sorted(options.items()):
        args += ['-o', '%s=%s' % (key, value)]
    return args


def prepare_apt(dest, mirror, suite):
    apt = os.path.join(dest, 'apt')
    for sub in ('sources.list.d', 'preferences.d', 'state/lists/partial', 'cache/archives/partial'):
        os.makedirs(os.path.join(apt, sub), exist_ok=True)
    with open(os.path.join(apt, 'sources.list'), 'w') as f:
        f.write('deb-src [signed-by=%s] %s %s main\n' % (KEYRING, mirror, suite))
    open(os.path.join(apt, 'status'), 'a').close()


def apt_get(dest, *args, **kwargs):
    cmd = ['apt-get', '-q'] + apt_options(dest) + list(args)
    proc = subprocess.run(cmd, cwd=kwargs.get('cwd'), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True)
    if proc.returncode != 0:
        raise RuntimeError('%s failed:\n%s' % (' '.join(cmd[:2] + list(args)), proc.stdout))
    return proc.stdout


def extract_headers(tarball, include):
    """Include/** and PC/pyconfig.h of the upstream tarball into `include`;
    answers the upstream version."""
    tmp = include + '.tmp'
    shutil.rmtree(tmp, True)
    os.makedirs(tmp)
    top = None
    with tarfile.open(tarball) as tar:
        members = []
        for member in tar.getmembers():
            parts = member.name.split('/')
            if len(parts) < 3 or not (member.isfile() or member.isdir()):
                continue
            if '..' in parts or member.name.startswith('/'):
                continue
            if parts[1] == 'Include' or parts[1:] == ['PC', 'pyconfig.h']:
                top = parts[0]
                members.append(member)
        if not members:
            raise RuntimeError('%s holds no Include folder' % tarball)
        for member in members:
            parts = member.name.split('/')
            rel = parts[2:] if parts[1] == 'Include' else ['pyconfig.h']
            target = os.path.join(tmp, *rel)
            if member.isdir():
                os.makedirs(target, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with tar.extractfile(member) as src, open(target, 'wb') as out:
                shutil.copyfileobj(src, out)
    if not os.path.isfile(os.path.join(tmp, 'Python.h')) or \
            not os.path.isfile(os.path.join(tmp, 'pyconfig.h')):
        raise RuntimeError('%s lacks Python.h or PC/pyconfig.h' % tarball)
    shutil.rmtree(include, True)
    os.rename(tmp, include)
    return top.split('-', 1)[-1]


def fetch(package, suite, mirror, dest):
    include = os.path.join(dest, 'include')
    version_file = os.path.join(dest, 'version')
    if os.path.isfile(os.path.join(include, 'Python.h')) and os.path.isfile(version_file):
        return open(version_file).read().strip()
    os.makedirs(dest, exist_ok=True)
    prepare_apt(dest, mirror, suite)
    apt_get(dest, 'update', '--error-on=any')
    download = os.path.join(dest, 'download')
    shutil.rmtree(download, True)
    os.makedirs(download)
    apt_get(dest, 'source', '--download-only', package, cwd=download)
    tarballs = glob.glob(os.path.join(download, '*.orig.tar.*'))
    if len(tarballs) != 1:
        raise RuntimeError('expected one upstream tarball of %s, found %s' % (package, tarballs))
    version = extract_headers(tarballs[0], include)
    with open(version_file, 'w') as f:
        f.write(version + '\n')
    # Only the headers are kept.
    shutil.rmtree(download, True)
    shutil.rmtree(os.path.join(dest, 'apt'), True)
    return version


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--package', required=True)
    parser.add_argument('--suite', required=True)
    parser.add_argument('--mirror', required=True)
    parser.add_argument('--dest', required=True)
    args = parser.parse_args(argv[1:])
    try:
        version = fetch(args.package, args.suite, args.mirror, os.path.abspath(args.dest))
    except (RuntimeError, OSError, tarfile.TarError) as e:
        print('cannot fetch the headers of %s (%s %s): %s' % (args.package, args.mirror, args.suite, e))
        return 1
    print(version)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
