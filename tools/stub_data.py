"""The firmware boot stub's data objects, read from their one list,
stub/data_objects.h: for each, its name, its place from the start of .data,
its size and the bytes stored for it in the image.

The list is C preprocessor text, one macro line per object (comments aside):
    STUB_OBJECT(name, place, size, type, value)  value a number or STUB_ZEROS
    STUB_GUID(name, place, data1, data2, data3, b0, ..., b7)
"""
import os
import re
import struct

LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "stub", "data_objects.h")


def read(path=LIST):
    """[(name, place, size, stored bytes)] in the list's order."""
    with open(path) as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    objects = []
    for kind, args in re.findall(r"\b(STUB_OBJECT|STUB_GUID)\s*\(([^()]*)\)", text):
        fields = [field.strip() for field in args.split(",")]
        if kind == "STUB_OBJECT":
            if len(fields) != 5:
                raise ValueError("%s: STUB_OBJECT(%s) needs five fields" % (path, args))
            name, place, size, _, value = fields
            size = int(size, 0)
            if value == "STUB_ZEROS":
                stored = bytes(size)
            else:
                stored = int(value, 0).to_bytes(size, "little", signed=value.startswith("-"))
        else:
            if len(fields) != 13:
                raise ValueError("%s: STUB_GUID(%s) needs thirteen fields" % (path, args))
            name, place = fields[:2]
            size = 16
            stored = struct.pack("<IHH8B", *(int(field, 0) for field in fields[2:]))
        objects.append((name, int(place, 0), size, stored))
    if not objects:
        raise ValueError("%s lists no stub data objects" % path)
    return objects
