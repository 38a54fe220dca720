"""The module as built for Windows, read from its PE headers: one library per
interpreter and width under its Windows name, whose only export is the
interpreter's entry point, and which imports nothing but the interpreter's
library, the interpreter's C run-time and the system's own libraries.  (No
Windows interpreter exists here to load it.)  The build step that makes the
import library it links against leaves nothing in the temporary folder."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import pe

MACHINES = {'x86_64': 0x8664, 'i686': 0x14C}
# The system's libraries the module may use: the kernel, the user's name, the user's
# folders and the sockets.
SYSTEM_DLLS = {'kernel32.dll', 'advapi32.dll', 'shfolder.dll', 'ws2_32.dll'}


def manifest():
    with open(os.environ['MORVANTILE_WINDOWS_MANIFEST']) as f:
        return json.load(f)


def is_runtime_dll(name, crt):
    """The interpreter's own C run-time: version 9 for Python 2.7, the
    universal run-time (its API sets) for Python 3."""
    if crt == 'msvcr90':
        return name == 'msvcr90.dll'
    return name.startswith('api-ms-win-crt-') or name == 'ucrtbase.dll'


class WindowsModuleTests(unittest.TestCase):

    def setUp(self):
        self.manifest = manifest()

    def test_every_interpreter_has_its_module(self):
        # An interpreter whose headers could not be fetched says why.
        self.assertEqual(self.manifest['missing'], [])
        built = {(m['arch'], m['python']) for m in self.manifest['modules']}
        self.assertIn(('x86_64', '2.7'), built)
        self.assertIn(('x86_64', '3.11'), built)
        for module in self.manifest['modules']:
            self.assertTrue(os.path.isfile(module['file']), module['file'])

    def test_names_and_entry_point(self):
        for module in self.manifest['modules']:
            with self.subTest(module=os.path.basename(module['file'])):
                image = pe.PE(module['file'])
                self.assertEqual(image.machine, MACHINES[module['arch']])
                self.assertTrue(image.is_dll)
                major, minor = module['python'].split('.')
                name = 'morvantile%s%s%s' % (major, minor, '_x64' if module['arch'] == 'x86_64' else '')
                self.assertEqual(os.path.basename(module['file']), name + '.pyd')
                init = ('init' if major == '2' else 'PyInit_') + name
                self.assertEqual(image.exports(), [init])
                # The Windows-only rows of the function table are in, the Python 2 wrappers
                # only in the Python 2 module.
                for function, present in (('GetUserName', True), ('GetUserAppDataPath', True),
                                          ('PyFile_SetEncoding', major == '2')):
                    self.assertEqual(b'\0' + function.encode() + b'\0' in image.data, present, function)

    def test_imports(self):
        for module in self.manifest['modules']:
            with self.subTest(module=os.path.basename(module['file'])):
                imports = {dll.lower(): names for dll, names in pe.PE(module['file']).imports()}
                interpreter = module['dll'].lower()
                self.assertIn(interpreter, imports)
                others = set(imports) - {interpreter}
                runtime = {dll for dll in others if is_runtime_dll(dll, module['crt'])}
                self.assertTrue(runtime, 'no C run-time imported')
                # Nothing of the compiler's own libraries, and no second C run-time.
                self.assertLessEqual(others - runtime, SYSTEM_DLLS)
                # Only the interpreter's interface is taken from its library.
                for name in imports[interpreter]:
                    self.assertRegex(name, r'^_?Py')
                # What the Windows-only functions and the wait call.
                kernel = set(imports['kernel32.dll'])
                self.assertLessEqual({'FindFirstFileW', 'GetShortPathNameA', 'WaitForSingleObject',
                                      'GetModuleHandleA', 'GetProcAddress'}, kernel)
                self.assertIn('GetUserNameW', imports['advapi32.dll'])
                self.assertIn('SHGetFolderPathW', imports['shfolder.dll'])
                self.assertIn('__WSAFDIsSet', imports['ws2_32.dll'])


if __name__ == '__main__':
    unittest.main()


class ImportLibraryTests(unittest.TestCase):
    """The import library of the interpreter's library, made by the Windows
    build's own command (as Ninja has it), writing into a scratch folder."""

    def test_nothing_left_in_the_temporary_folder(self):
        ninja = os.environ.get('MORVANTILE_NINJA')
        if not ninja:
            self.skipTest('the Windows build is not a Ninja build')
        for module in manifest()['modules']:
            with self.subTest(module=os.path.basename(module['file'])):
                # <build>/modules/<name>.pyd links <build>/<name>/lib<interpreter>.a.
                build = os.path.dirname(os.path.dirname(module['file']))
                name = os.path.splitext(os.path.basename(module['file']))[0]
                own = os.path.join(build, name)
                implib = os.path.join(own, 'lib%s.a' % os.path.splitext(module['dll'])[0])
                command = subprocess.check_output([ninja, '-C', build, '-t', 'commands', '-s', implib],
                                                  universal_newlines=True).splitlines()[-1]
                self.assertIn(own + os.sep, command)
                scratch = tempfile.mkdtemp(prefix='implib-')
                temporary = tempfile.mkdtemp(prefix='implib-tmp-')
                try:
                    command = command.replace(own + os.sep, scratch + os.sep)
                    subprocess.check_call(['/bin/sh', '-c', command],
                                          env=dict(os.environ, TMPDIR=temporary))
                    self.assertTrue(os.path.isfile(os.path.join(scratch, os.path.basename(implib))))
                    self.assertEqual(sorted(os.listdir(temporary)), [])
                finally:
                    shutil.rmtree(scratch, True)
                    shutil.rmtree(temporary, True)
