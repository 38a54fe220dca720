"""Just enough of the PE format to check the launcher's executables: machine,
subsystem, imported DLLs and the resource tree."""

import struct

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24


class PE(object):
    def __init__(self, path):
        with open(path, 'rb') as f:
            self.data = f.read()
        d = self.data
        pe = struct.unpack_from('<I', d, 0x3C)[0]
        if d[pe:pe + 4] != b'PE\0\0':
            raise ValueError('%s is not a PE file' % path)
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from('<HHIIIHH', d, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from('<H', d, optional)[0]
        self.subsystem = struct.unpack_from('<H', d, optional + 68)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        self.directories = [struct.unpack_from('<II', d, directories + 8 * i) for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            _, vsize, vaddr, rsize, raddr = struct.unpack_from('<8sIIII', d, table + 40 * i)
            self.sections.append((vaddr, max(vsize, rsize), raddr))

    def offset(self, rva):
        for vaddr, size, raddr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raddr
        raise ValueError('RVA %#x is in no section' % rva)

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b'\0', start)].decode('ascii')

    def imported_dlls(self):
        rva, size = self.directories[1]
        names = []
        at = self.offset(rva)
        while True:
            entry = struct.unpack_from('<IIIII', self.data, at)
            if not any(entry):
                return names
            names.append(self.c_string(entry[3]))
            at += 20

    def resources(self):
        """{(type, name): {language: bytes}}; names are ints or strings."""
        rva, size = self.directories[2]
        if not rva:
            return {}
        base = self.offset(rva)
        out = {}

        def entries(offset):
            named, ids = struct.unpack_from('<HH', self.data, base + offset + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from('<II', self.data, base + offset + 16 + 8 * i)
                if key & 0x80000000:
                    at = base + (key & 0x7FFFFFFF)
                    length = struct.unpack_from('<H', self.data, at)[0]
                    key = self.data[at + 2:at + 2 + 2 * length].decode('utf-16-le')
                yield key, target

        for rtype, t in entries(0):
            for name, n in entries(t & 0x7FFFFFFF):
                for language, leaf in entries(n & 0x7FFFFFFF):
                    data_rva, data_size = struct.unpack_from('<II', self.data, base + leaf)
                    start = self.offset(data_rva)
                    out.setdefault((rtype, name), {})[language] = self.data[start:start + data_size]
        return out
