#!/usr/bin/env python3
"""Checks the cross-built Bootstrapper.exe: PE32 for i386, GUI subsystem, the manifest's
execution level, resource 102 "BINARY" equal to the package, imports only from the allowed
system libraries."""
import struct
import sys

ALLOWED_IMPORTS = {"kernel32.dll", "advapi32.dll", "user32.dll", "msvcrt.dll"}
RT_MANIFEST = 24


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, nsections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        dirs = opt + (96 if self.magic == 0x10B else 112)
        self.dirs = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(16)]
        self.sections = []
        sec = opt + opt_size
        for i in range(nsections):
            _, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, sec + 40 * i)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("rva %#x outside the sections" % rva)

    def cstr(self, rva):
        o = self.offset(rva)
        return self.data[o:self.data.index(b"\0", o)].decode("ascii")

    def imports(self):
        rva, _ = self.dirs[1]
        names = []
        o = self.offset(rva)
        while True:
            desc = struct.unpack_from("<IIIII", self.data, o)
            if not any(desc):
                return names
            names.append(self.cstr(desc[3]).lower())
            o += 20

    def resources(self):
        """{(type, id): bytes}, types and ids as int or str."""
        base_rva, _ = self.dirs[2]
        base = self.offset(base_rva)

        def entries(off):
            named, ids = struct.unpack_from("<HH", self.data, off + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, off + 16 + 8 * i)
                if name & 0x80000000:
                    so = base + (name & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, so)[0]
                    key = self.data[so + 2:so + 2 + 2 * length].decode("utf-16-le")
                else:
                    key = name
                yield key, target

        out = {}
        for rtype, t in entries(base):
            for rid, r in entries(base + (t & 0x7FFFFFFF)):
                for _, leaf in entries(base + (r & 0x7FFFFFFF)):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    o = self.offset(data_rva)
                    out[(rtype, rid)] = self.data[o:o + size]
        return out


def main():
    exe, package = sys.argv[1], sys.argv[2]
    pe = Pe(open(exe, "rb").read())
    failures = []
    if pe.machine != 0x14C:
        failures.append("machine %#x, not i386" % pe.machine)
    if pe.magic != 0x10B:
        failures.append("optional header %#x, not PE32" % pe.magic)
    if pe.subsystem != 2:
        failures.append("subsystem %d, not the GUI subsystem" % pe.subsystem)
    extra = sorted(set(pe.imports()) - ALLOWED_IMPORTS)
    if extra:
        failures.append("imports from " + ", ".join(extra))
    res = pe.resources()
    if res.get(("BINARY", 102)) != open(package, "rb").read():
        failures.append('resource 102 "BINARY" is not the package')
    manifest = res.get((RT_MANIFEST, 1), b"").decode("utf-8", "replace")
    if 'level="requireAdministrator"' not in manifest or 'uiAccess="false"' not in manifest:
        failures.append("manifest does not request administrator rights without uiAccess")
    for f in failures:
        print("Bootstrapper.exe:", f)
    if not failures:
        print("Bootstrapper.exe: PE32 i386 GUI, imports %s, package and manifest present"
              % ", ".join(sorted(set(pe.imports()))))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
