#!/usr/bin/env python3
"""Writes deb-src source lists derived from this machine's own apt entries.

Reads /etc/apt/sources.list and /etc/apt/sources.list.d/*.list and
*.sources, keeps the enabled "deb" entries of this Debian release (by
suite), and writes the same entries as "deb-src" into the folder given.
"""
import glob
import os
import sys


def release_codename():
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "VERSION_CODENAME":
                return value.strip('"')
    return ""


def of_release(suite, codename):
    return suite == codename or suite.startswith(codename + "-")


def one_line_entries(path, codename):
    out = []
    with open(path) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if len(words) < 3 or words[0] != "deb":
                continue
            rest = words[1:]
            options = []
            if rest[0].startswith("["):
                while rest and not rest[0].endswith("]"):
                    options.append(rest.pop(0))
                options.append(rest.pop(0))
            if len(rest) >= 2 and of_release(rest[1], codename):
                out.append(" ".join(["deb-src"] + options + rest))
    return out


def deb822_stanzas(path, codename):
    out = []
    with open(path) as f:
        text = f.read()
    for stanza in text.split("\n\n"):
        fields = {}
        lines = []
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            lines.append(line)
            if not line[0].isspace():
                key, _, value = line.partition(":")
                fields[key.strip().lower()] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        suites = fields.get("suites", "").split()
        if not any(of_release(s, codename) for s in suites):
            continue
        out.append("\n".join("Types: deb-src" if l.lower().startswith("types:") else l
                             for l in lines))
    return out


def main():
    target = sys.argv[1]
    codename = release_codename()
    one_line = []
    stanzas = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if os.path.isfile(path):
            one_line += one_line_entries(path, codename)
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        stanzas += deb822_stanzas(path, codename)
    if not one_line and not stanzas:
        sys.exit("deb_src_lists: no apt entry of this release was found")
    if one_line:
        with open(os.path.join(target, "src.list"), "w") as f:
            f.write("\n".join(one_line) + "\n")
    if stanzas:
        with open(os.path.join(target, "src.sources"), "w") as f:
            f.write("\n\n".join(stanzas) + "\n")


if __name__ == "__main__":
    main()
