#!/usr/bin/env python3
"""Writes the XZ fixtures of the host tests into the folder given: a sample
kernel body, its stream as the packer makes it, one of several blocks, and
streams with settings the image's decoder does not take."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(here, "..", "..", "tools"), os.path.join(here, "..", "probe")]
import make_probe  # noqa: E402
import tovra_pack  # noqa: E402


def main():
    out = sys.argv[1]
    sample = make_probe.body(96 * 1024, seed=3)
    streams = {
        "sample.xz": tovra_pack.compress(sample),
        "sample-crc64.xz": None,
        "sample-x86.xz": None,
        "sample-blocks.xz": None,
    }
    other = {"sample-crc64.xz": ["--format=xz", "--check=crc64", "--arm", "--lzma2=preset=6", "-c"],
             "sample-x86.xz": ["--format=xz", "--check=crc32", "--x86", "--lzma2=preset=6", "-c"],
             "sample-blocks.xz": ["--format=xz", "--check=crc32", "--arm", "--lzma2=preset=6",
                                  "--block-size=32KiB", "-c"]}
    for name, options in other.items():
        streams[name] = subprocess.run(["xz"] + options, input=sample, check=True,
                                       capture_output=True).stdout
    with open(os.path.join(out, "sample.bin"), "wb") as f:
        f.write(sample)
    for name, data in streams.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
