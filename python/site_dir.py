"""Prints where this Python puts packages for an install prefix, relative to it.

/usr on Debian: its own lib/python3/dist-packages (the deb_system scheme);
a prefix this Python's default scheme lies under (/usr/local on Debian):
that scheme's place; any other prefix: lib/python3.X/site-packages.
"""
import os
import sys
import sysconfig

prefix = os.path.normpath(sys.argv[1])
if prefix == "/usr" and "deb_system" in sysconfig.get_scheme_names():
    path = sysconfig.get_path("platlib", "deb_system", vars={"base": "/usr", "platbase": "/usr"})
else:
    path = sysconfig.get_path("platlib")
    if not path.startswith(prefix + os.sep):
        path = sysconfig.get_path("platlib", "posix_prefix",
                                  vars={"base": prefix, "platbase": prefix})
print(os.path.relpath(path, prefix))
