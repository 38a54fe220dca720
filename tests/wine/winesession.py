"""The Wine session the Windows tests run in (the launcher's and the Windows
layer's): one prefix, one wineserver and, when Xvfb is installed, one virtual
display on which message boxes really open (without a display Wine answers
MessageBoxA with -1 at once).

    python3 -m winesession start              # CTest fixture setup
    python3 -m winesession stop               # CTest fixture cleanup
    python3 -m winesession run PROGRAM [ARG]  # a Windows test program in it

Configuration comes from the environment: WINEPREFIX, MORVANTILE_WINE (the
command that runs a program of either width), MORVANTILE_WINE64 and
MORVANTILE_WINE32 (the loaders of one width, which run Wine's own tools in
that width), MORVANTILE_WINESERVER and MORVANTILE_WINE_STATE (a JSON file
recording the display and the Xvfb process for the tests and for `stop`).
The folder of the state file is the build directory: the prefix must lie in
it, so that nothing of the session outlives the build directory, and `stop`
fails when it does not.  Wine's processes see wine-xdg/ there as the user's
configuration and data folders (XDG_CONFIG_HOME, XDG_DATA_HOME): Wine's menu
builder, which would write menus and file types into them, is switched off,
and `stop` fails when something was written there all the same.

Every long-running process started here (wineserver, Xvfb, and the services
and desktop process that wineboot starts) gets no pipe of ours for any of its
standard streams and a session of its own: a process that kept the test
runner's pipes open would make CTest wait for it forever.  What Wine itself
says goes to files, so that a failure can show it: the session's own log
beside the state file, and each run's standard error.
"""

from __future__ import print_function

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BOOT_TIMEOUT = 150
RUN_TIMEOUT = 300


def config():
    env = os.environ
    return {
        'prefix': env['WINEPREFIX'],
        'wine': env.get('MORVANTILE_WINE', 'wine'),
        'wine64': env.get('MORVANTILE_WINE64') or env.get('MORVANTILE_WINE', 'wine'),
        'wine32': env.get('MORVANTILE_WINE32') or env.get('MORVANTILE_WINE', 'wine'),
        'wineserver': env.get('MORVANTILE_WINESERVER', 'wineserver'),
        'state': env['MORVANTILE_WINE_STATE'],
    }


def no_randomization():
    """The command prefix that starts a program without address space layout
    randomization: Wine maps a page of its own at a fixed address in every
    process, and a randomly placed mapping there makes the process fail to
    start ("failed to map the shared user data"; CreateProcess answers
    ERROR_INTERNAL_ERROR), about once in 3000 starts.  The personality passes
    to every process started from the one given it."""
    setarch = shutil.which('setarch')
    return [setarch, '-R'] if setarch else []


def log_path(cfg):
    return cfg['state'] + '.log'


def winpath(path):
    """Windows name of a Unix path through Wine's Z: drive (the whole root)."""
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


def wine_env(display=None):
    """Environment of every Wine process of the tests."""
    env = dict(os.environ)
    env['WINEDEBUG'] = '-all'
    # No menu entries or file types of the prefix's programs for the user's desktop.
    env['WINEDLLOVERRIDES'] = ';'.join(o for o in ('winemenubuilder.exe=d',
                                                   env.get('WINEDLLOVERRIDES')) if o)
    home = session_home(config())
    env['XDG_CONFIG_HOME'] = os.path.join(home, 'config')
    env['XDG_DATA_HOME'] = os.path.join(home, 'data')
    # Wine takes the programs' ANSI code page (1252 here) from the locale,
    # and Unix file names are UTF-8 in it.
    env['LC_ALL'] = 'C.UTF-8'
    env.pop('DISPLAY', None)
    env.pop('WAYLAND_DISPLAY', None)
    if display:
        env['DISPLAY'] = display
    return env


def server_pids(prefix):
    """The wineservers serving `prefix`: those started for it (a wineserver
    started by a Wine program inherits the program's environment)."""
    wanted = b'WINEPREFIX=' + os.path.realpath(prefix).encode()
    pids = []
    try:
        entries = os.listdir('/proc')
    except OSError:
        return pids
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/cmdline' % entry, 'rb') as f:
                program = f.read().split(b'\0')[0]
            if b'wineserver' not in os.path.basename(program):
                continue
            with open('/proc/%s/stat' % entry, 'rb') as f:
                if f.read().rsplit(b')', 1)[1].split()[0] == b'Z':
                    continue  # gone, waiting to be reaped
            with open('/proc/%s/environ' % entry, 'rb') as f:
                environ = f.read().split(b'\0')
            if any(os.path.realpath(v[len(b'WINEPREFIX='):]) == wanted[len(b'WINEPREFIX='):]
                   for v in environ if v.startswith(b'WINEPREFIX=')):
                pids.append(int(entry))
        except (IOError, OSError, IndexError):
            continue
    return pids


def server_state(prefix):
    """One line telling whether the prefix's wineserver is up."""
    pids = server_pids(prefix)
    if not pids:
        return 'no wineserver is up for %s' % prefix
    return 'wineserver up for %s (pid %s)' % (prefix, ', '.join(str(p) for p in pids))


def note(cfg, text):
    """A line in the session's log."""
    with open(log_path(cfg), 'a') as f:
        f.write('%s %s\n' % (time.strftime('%H:%M:%S'), text))


def detached(args, env, timeout=None, log=None):
    """Runs a command with no standard stream shared with us; its standard
    error goes to the file `log` when given.  Answers the Popen object, or
    the exit status when waited for."""
    with open(os.devnull, 'r+b') as null:
        err = open(log, 'ab') if log else null
        try:
            proc = subprocess.Popen(args, env=env, stdin=null, stdout=null, stderr=err,
                                    close_fds=True, preexec_fn=os.setsid)
        finally:
            if log:
                err.close()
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


def start_time(pid):
    """When process `pid` started (in clock ticks since boot), or None: with
    the pid, it names one process, whatever later takes the pid over."""
    try:
        with open('/proc/%d/stat' % pid, 'rb') as f:
            return int(f.read().rsplit(b')', 1)[1].split()[19])
    except (IOError, OSError, IndexError, ValueError):
        return None


def is_our_xvfb(state):
    """Whether the Xvfb recorded in `state` still runs.  A recorded pid alone
    could by now be another process's, even another session's Xvfb."""
    pid = state.get('xvfb_pid')
    if not pid or start_time(pid) is None or start_time(pid) != state.get('xvfb_start'):
        return False
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return b'Xvfb' in f.read().split(b'\0')[0]
    except (IOError, OSError):
        return False


def build_dir(cfg):
    """The build directory: the folder of the session's state file."""
    return os.path.dirname(os.path.abspath(cfg['state']))


def session_home(cfg):
    """The folder that holds the user's configuration and data folders as
    Wine's processes see them: written into only when something of Wine
    meant for the user's desktop ran."""
    return os.path.join(build_dir(cfg), 'wine-xdg')


def is_inside(path, folder):
    path = os.path.realpath(path)
    folder = os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def stop(cfg=None):
    """Ends the session; answers what of it lies outside the build directory
    or went where the user's own folders would be (a list of sentences, empty
    when nothing)."""
    cfg = cfg or config()
    state = read_state(cfg['state'])
    if os.path.isdir(cfg['prefix']):
        # -k ends the wineserver and every Wine process of this prefix; -w
        # waits until it is gone, so that a session started next never meets
        # a server that is still going down.
        for option in ('-k', '-w'):
            subprocess.call([cfg['wineserver'], option], env=wine_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=60)
        up = server_pids(cfg['prefix'])
        if up:
            note(cfg, 'stop: wineserver still up after -k and -w: %s' % up)
    if state and is_our_xvfb(state):
        os.kill(state['xvfb_pid'], signal.SIGTERM)
    try:
        os.remove(cfg['state'])
    except OSError:
        pass
    left = []
    if not is_inside(cfg['prefix'], build_dir(cfg)):
        # A prefix grows to about 1.3 GB: one left behind per build directory fills the disk.
        left.append('the Wine prefix %s lies outside the build directory %s: it stays '
                    'behind when the build directory is deleted' % (cfg['prefix'], build_dir(cfg)))
    home = session_home(cfg)
    written = sorted(os.path.relpath(os.path.join(top, name), home)
                     for top, dirs, files in os.walk(home) for name in dirs + files)
    if written:
        left.append('Wine wrote %s into %s, which stands for the user\'s ~/.config and '
                    '~/.local/share here: menus of the prefix\'s programs for the user\'s desktop'
                    % (', '.join(written), home))
    # Said once: the next session starts with the folder empty again.
    shutil.rmtree(home, True)
    return left


def start(cfg=None):
    cfg = cfg or config()
    stop(cfg)  # whatever an interrupted run left behind
    try:
        os.remove(log_path(cfg))
    except OSError:
        pass
    display, xvfb_pid = start_display()
    env = wine_env(display)
    log = log_path(cfg)
    # The server first, and for good: wineserver returns once it serves the
    # prefix.  It refuses a prefix that does not exist yet, and every Wine
    # program would then start a server of its own that ends with it, so
    # that the session's programs and registry changes would each meet
    # another server (and Wine's services started anew).
    if not os.path.isdir(cfg['prefix']):
        os.makedirs(cfg['prefix'], 0o700)
    status = detached(no_randomization() + [cfg['wineserver'], '-p'], env, timeout=60, log=log)
    note(cfg, 'wineserver -p: exit status %s; %s' % (status, server_state(cfg['prefix'])))
    if status != 0 or not server_pids(cfg['prefix']):
        raise RuntimeError('wineserver -p did not start a server (exit status %s):\n%s'
                           % (status, read_log(cfg)))
    # wineboot creates or updates the prefix and starts Wine's services and
    # its desktop process; with the display set, the desktop uses it.
    status = detached(no_randomization() + [cfg['wine'], 'wineboot', '-i'], env, timeout=BOOT_TIMEOUT,
                      log=log)
    note(cfg, 'wineboot -i: exit status %s; %s' % (status, server_state(cfg['prefix'])))
    if status != 0:
        raise RuntimeError('wine wineboot -i failed with status %s:\n%s' % (status, read_log(cfg)))
    # A crashing program must not wait for someone to close a crash dialog.
    # With no window manager on the display, Wine waits 2 s for one to
    # confirm that a closed window is gone, unless it manages no window.
    settings = os.path.join(cfg['prefix'], 'session-settings.reg')
    with open(settings, 'wb') as f:
        f.write(u'\r\n'.join([
            u'Windows Registry Editor Version 5.00', u'',
            u'[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]', u'"ShowCrashDialog"=dword:00000000',
            u'[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]', u'"Managed"="N"', u'',
        ]).encode('utf-16'))
    status = detached(no_randomization() + [cfg['wine'], 'reg', 'import', winpath(settings)], env,
                      timeout=60, log=log)
    note(cfg, 'reg import: exit status %s' % status)
    if status != 0:
        raise RuntimeError('wine reg import %s failed:\n%s' % (settings, read_log(cfg)))
    state = {'prefix': cfg['prefix'], 'display': display, 'xvfb_pid': xvfb_pid,
             'xvfb_start': start_time(xvfb_pid) if xvfb_pid else None}
    with open(cfg['state'], 'w') as f:
        json.dump(state, f)
    print('wine session: prefix %s, display %s' % (cfg['prefix'], display or 'none'))
    print(server_state(cfg['prefix']))
    return state


def read_log(cfg):
    try:
        with open(log_path(cfg), 'rb') as f:
            return f.read().decode('utf-8', 'replace')
    except (IOError, OSError):
        return ''


class Run(object):
    """What one Wine run left: exit status, standard output and error (as
    bytes), and the wineserver's state right after the run."""

    def __init__(self, args, status, stdout, stderr, server, timed_out):
        self.args = args
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.server = server
        self.timed_out = timed_out

    def describe(self):
        """What Wine did, for a failing test's log."""
        lines = ['wine run: %s' % ' '.join(self.args),
                 '  exit status: %s%s' % (self.status, ' (killed: time-out)' if self.timed_out else ''),
                 '  after the run: %s' % self.server]
        err = self.stderr.decode('utf-8', 'replace').strip()
        lines.append('  standard error: %s' % (err.replace('\n', '\n    ') if err else '(empty)'))
        return '\n'.join(lines)


def run(args, cwd=None, env=None, timeout=RUN_TIMEOUT, stdout_path=None, width=None):
    """Runs a Wine command (`args` after the wine program) to its end, its
    standard streams on files, never on pipes: a Wine process that outlives
    the run can then hold nothing the caller waits for.  `width` (32 or 64)
    runs a tool of Wine's own (reg, ...) in that width: a 32-bit program's
    HKLM\\SOFTWARE is another key than a 64-bit one's."""
    cfg = config()
    loader = {None: cfg['wine'], 32: cfg['wine32'], 64: cfg['wine64']}[width]
    argv = no_randomization() + [loader] + list(args)
    work = tempfile.mkdtemp(prefix='wine-run-')
    try:
        out_path = stdout_path or os.path.join(work, 'stdout')
        err_path = os.path.join(work, 'stderr')
        timed_out = False
        with open(out_path, 'wb') as out, open(err_path, 'wb') as err:
            proc = subprocess.Popen(argv, env=env or wine_env(current_display()), cwd=cwd,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err, close_fds=True)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                proc.kill()
                proc.wait()
        with open(out_path, 'rb') as f:
            stdout = f.read()
        with open(err_path, 'rb') as f:
            stderr = f.read()
    finally:
        shutil.rmtree(work, True)
    return Run(argv, proc.returncode, stdout, stderr, server_state(cfg['prefix']), timed_out)


def current_display():
    state = read_state(config()['state'])
    return (state or {}).get('display')


def run_test_program(args):
    """Runs a Windows test program in the session (starting one of its own
    when no session is up) and passes on its output and exit status; a
    failing run also says what Wine did."""
    cfg = config()
    owned = read_state(cfg['state']) is None
    if owned:
        start(cfg)
    try:
        result = run(args)
    finally:
        if owned:
            stop(cfg)
    sys.stdout.write(result.stdout.decode('utf-8', 'replace'))
    if result.status != 0 or result.timed_out:
        print(result.describe())
        log = read_log(cfg)
        if log:
            print('wine session log:\n' + log)
    return 1 if result.timed_out else result.status


def main(argv):
    if len(argv) >= 2 and argv[1] == 'start' and len(argv) == 2:
        start()
    elif len(argv) >= 2 and argv[1] == 'stop' and len(argv) == 2:
        left = stop()
        for what in left:
            print('wine session: %s' % what, file=sys.stderr)
        if left:
            return 1
    elif len(argv) >= 3 and argv[1] == 'run':
        return run_test_program(argv[2:])
    else:
        print('usage: winesession.py start | stop | run PROGRAM [ARG]...', file=sys.stderr)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
