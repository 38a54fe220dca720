"""The Wine session the launcher tests run in: one prefix, one wineserver and,
when Xvfb is installed, one virtual display on which message boxes really
open (without a display Wine answers MessageBoxA with -1 at once).

    python3 -m winesession start     # CTest fixture setup
    python3 -m winesession stop      # CTest fixture cleanup

Configuration comes from the environment: WINEPREFIX, LAUNCHER_WINE,
LAUNCHER_WINESERVER and LAUNCHER_WINE_STATE (a JSON file recording the
display and the Xvfb process for the tests and for `stop`).

Every long-running process started here (wineserver, Xvfb, and the services
and desktop process that wineboot starts) gets /dev/null for all of its
standard streams and a session of its own: a process that kept the test
runner's pipes open would make CTest wait for it forever.
"""

from __future__ import print_function

import json
import os
import shutil
import signal
import subprocess
import sys
import time

BOOT_TIMEOUT = 150


def config():
    env = os.environ
    return {
        'prefix': env['WINEPREFIX'],
        'wine': env.get('LAUNCHER_WINE', 'wine'),
        'wineserver': env.get('LAUNCHER_WINESERVER', 'wineserver'),
        'state': env['LAUNCHER_WINE_STATE'],
    }


def winpath(path):
    """Windows name of a Unix path through Wine's Z: drive (the whole root)."""
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


def wine_env(display=None):
    """Environment of every Wine process of the tests."""
    env = dict(os.environ)
    env['WINEDEBUG'] = '-all'
    # Wine takes the programs' ANSI code page (1252 here) from the locale,
    # and Unix file names are UTF-8 in it.
    env['LC_ALL'] = 'C.UTF-8'
    env.pop('DISPLAY', None)
    env.pop('WAYLAND_DISPLAY', None)
    if display:
        env['DISPLAY'] = display
    return env


def detached(args, env, timeout=None):
    """Runs a command with no standard stream shared with us."""
    with open(os.devnull, 'r+b') as null:
        proc = subprocess.Popen(args, env=env, stdin=null, stdout=null, stderr=null,
                                close_fds=True, preexec_fn=os.setsid)
    if timeout is None:
        return proc
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        raise RuntimeError('%s did not finish in %d s' % (' '.join(args), timeout))


def read_state(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (IOError, OSError, ValueError):
        return None


def start_display():
    """Starts Xvfb on a free display number; (display, pid) or (None, None)."""
    xvfb = shutil.which('Xvfb')
    if not xvfb:
        return None, None
    read_end, write_end = os.pipe()
    with open(os.devnull, 'r+b') as null:
        proc = subprocess.Popen(
            [xvfb, '-displayfd', str(write_end), '-nolisten', 'tcp', '-screen', '0', '1024x768x24'],
            stdin=null, stdout=null, stderr=null, pass_fds=(write_end,), preexec_fn=os.setsid)
    os.close(write_end)
    number = b''
    deadline = time.time() + 30
    while not number.endswith(b'\n') and time.time() < deadline:
        chunk = os.read(read_end, 16)  # Xvfb writes the number once it is ready
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        proc.kill()
        proc.wait()
        return None, None
    return ':' + number.strip().decode('ascii'), proc.pid


def is_our_xvfb(pid):
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return b'Xvfb' in f.read().split(b'\0')[0]
    except (IOError, OSError):
        return False


def stop(cfg=None):
    cfg = cfg or config()
    state = read_state(cfg['state'])
    if os.path.isdir(cfg['prefix']):
        # -k ends the wineserver and every Wine process of this prefix.
        subprocess.call([cfg['wineserver'], '-k'], env=wine_env(),
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, timeout=60)
        subprocess.call([cfg['wineserver'], '-w'], env=wine_env(),
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, timeout=60)
    if state and state.get('xvfb_pid') and is_our_xvfb(state['xvfb_pid']):
        os.kill(state['xvfb_pid'], signal.SIGTERM)
    try:
        os.remove(cfg['state'])
    except OSError:
        pass


def start(cfg=None):
    cfg = cfg or config()
    stop(cfg)  # whatever an interrupted run left behind
    display, xvfb_pid = start_display()
    env = wine_env(display)
    detached([cfg['wineserver'], '-p'], env, timeout=60)
    # wineboot creates or updates the prefix and starts Wine's services and
    # its desktop process; with the display set, the desktop uses it.
    detached([cfg['wine'], 'wineboot', '-i'], env, timeout=BOOT_TIMEOUT)
    # A crashing program must not wait for someone to close a crash dialog.
    # With no window manager on the display, Wine waits 2 s for one to
    # confirm that a closed window is gone, unless it manages no window.
    settings = os.path.join(cfg['prefix'], 'launcher-tests.reg')
    with open(settings, 'wb') as f:
        f.write(u'\r\n'.join([
            u'Windows Registry Editor Version 5.00', u'',
            u'[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]', u'"ShowCrashDialog"=dword:00000000',
            u'[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]', u'"Managed"="N"', u'',
        ]).encode('utf-16'))
    status = detached([cfg['wine'], 'reg', 'import', winpath(settings)], env, timeout=60)
    if status != 0:
        raise RuntimeError('wine reg import %s failed' % settings)
    state = {'prefix': cfg['prefix'], 'display': display, 'xvfb_pid': xvfb_pid}
    with open(cfg['state'], 'w') as f:
        json.dump(state, f)
    print('wine session: prefix %s, display %s' % (cfg['prefix'], display or 'none'))
    return state


def main(argv):
    if len(argv) != 2 or argv[1] not in ('start', 'stop'):
        print('usage: winesession.py start|stop', file=sys.stderr)
        return 2
    if argv[1] == 'start':
        start()
    else:
        stop()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
