"""The executables as files: architecture, subsystem, static linking and the
resources (icon group, manifest, no version block).  Needs no Wine, so it
covers every architecture that was built."""

import os
import struct
import unittest
import xml.etree.ElementTree as ET

import pe
from harness import ARCHS, BUILD_DIR

MACHINES = {'x86_64': 0x8664, 'i686': 0x14C}
MANIFEST_ARCH = {'x86_64': 'amd64', 'i686': 'x86'}
SUBSYSTEMS = {'launcher.exe': 3, 'launcher-gui.exe': 2}  # console, windowed
US_ENGLISH = 1033
ASM_V1 = '{urn:schemas-microsoft-com:asm.v1}'
ASM_V3 = '{urn:schemas-microsoft-com:asm.v3}'
# What a static build may still import: the system's own libraries.
SYSTEM_DLLS = {'kernel32.dll', 'user32.dll', 'advapi32.dll', 'shell32.dll', 'msvcrt.dll'}


def executables():
    for arch in ARCHS:
        for name in sorted(SUBSYSTEMS):
            yield arch, name, os.path.join(BUILD_DIR, arch, name)


class ExecutableTests(unittest.TestCase):

    def test_builds_exist(self):
        self.assertIn('x86_64', ARCHS)
        for arch, name, path in executables():
            self.assertTrue(os.path.isfile(path), path)

    def test_machine_subsystem_and_static_linking(self):
        for arch, name, path in executables():
            with self.subTest(arch=arch, program=name):
                image = pe.PE(path)
                self.assertEqual(image.machine, MACHINES[arch])
                self.assertEqual(image.subsystem, SUBSYSTEMS[name])
                imported = {dll.lower() for dll in image.imported_dlls()}
                self.assertLessEqual(imported, SYSTEM_DLLS)

    def test_icon_group(self):
        for arch, name, path in executables():
            with self.subTest(arch=arch, program=name):
                resources = pe.PE(path).resources()
                group = resources[(pe.RT_GROUP_ICON, 'ZUZIVOR')]
                self.assertEqual(list(group), [US_ENGLISH])
                data = group[US_ENGLISH]
                reserved, kind, count = struct.unpack_from('<HHH', data, 0)
                self.assertEqual((reserved, kind, count), (0, 1, 4))
                images = []
                for i in range(count):
                    width, height, colours, _, planes, bits, size, image_id = \
                        struct.unpack_from('<BBBBHHIH', data, 6 + 14 * i)
                    images.append((image_id, width, height, bits))
                    # the image itself: a 32-bit bitmap of that size
                    icon = resources[(pe.RT_ICON, image_id)][US_ENGLISH]
                    header = struct.unpack_from('<IiiHH', icon, 0)
                    self.assertEqual(header, (40, width, 2 * height, 1, 32))
                    self.assertEqual(len(icon), size)
                self.assertEqual(images, [(1, 48, 48, 32), (2, 64, 64, 32),
                                          (3, 96, 96, 32), (4, 128, 128, 32)])

    def test_manifest_and_no_version_block(self):
        for arch, name, path in executables():
            with self.subTest(arch=arch, program=name):
                resources = pe.PE(path).resources()
                self.assertNotIn(pe.RT_VERSION, {t for t, n in resources})
                manifests = [(n, langs) for (t, n), langs in resources.items()
                             if t == pe.RT_MANIFEST]
                self.assertEqual([n for n, langs in manifests], [1])
                root = ET.fromstring(list(manifests[0][1].values())[0])
                level = root.find('%strustInfo/%ssecurity/%srequestedPrivileges/'
                                  '%srequestedExecutionLevel' % (ASM_V3, ASM_V3, ASM_V3, ASM_V3))
                self.assertEqual(level.attrib, {'level': 'asInvoker', 'uiAccess': 'false'})
                identity = root.find('%sdependency/%sdependentAssembly/%sassemblyIdentity'
                                     % (ASM_V1, ASM_V1, ASM_V1))
                self.assertEqual(identity.attrib, {
                    'type': 'win32', 'name': 'Microsoft.VC90.CRT', 'version': '9.0.21022.8',
                    'processorArchitecture': MANIFEST_ARCH[arch],
                    'publicKeyToken': '1fc8b3b9a1e18e3b'})


if __name__ == '__main__':
    unittest.main()
