#!/usr/bin/env python3
"""Makes the benchmark dataset, byte for byte the same on every run.

Every byte comes from random.Random seeded with SEED, so two runs (and two
machines) serve identical content. The layout below the target folder:

  small.bin            4 KiB
  d1000/f0000.txt ..   1,000 files of 4 KiB
  d10000/f00000.txt .. 10,000 files of 1 KiB
  tree/a0/b0/c0/f00.txt ..  10 x 10 x 10 folders, 19 files of 512 bytes per leaf
                       (20,110 entries below tree/)
  big.bin              1 GiB (a 1 MiB block repeated; fast to make)
  noext/               files without extension, for content sniffing
  tree100k/            the same shape as tree/ with 99 files per leaf
                       (100,110 entries below tree100k/), for memory only

The short variant keeps the same names with smaller counts and sizes so a
whole short run stays within seconds.
"""

import argparse
import json
import os
import random
import sys

SEED = 20110

FULL = {
    "small": 4096,
    "d1000": (1000, 4096),
    "d10000": (10000, 1024),
    "tree": (10, 19, 512),
    "big": (1024, 1 << 20),
    "tree100k": (10, 99, 64),
}
SHORT = {
    "small": 4096,
    "d1000": (1000, 4096),
    "d10000": (1000, 1024),
    "tree": (5, 19, 512),
    "big": (64, 1 << 20),
    "tree100k": (6, 19, 64),
}

# Names without extension whose type only the first bytes can tell.
SNIFF = {
    "hello": b"hello\n",
    "empty": b"",
    "doc": b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n",
    "page": b"<!DOCTYPE html><html><body>x</body></html>\n",
    "image": b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR",
}


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def flat(root, name, count, size, rng):
    folder = os.path.join(root, name)
    os.makedirs(folder, exist_ok=True)
    width = len(str(count - 1))
    for i in range(count):
        write(os.path.join(folder, "f%0*d.txt" % (width, i)), rng.randbytes(size))
    return count


def tree(root, name, fanout, files, size, rng):
    """A three-level tree; returns the entries below its top folder."""
    top = os.path.join(root, name)
    for a in range(fanout):
        for b in range(fanout):
            for c in range(fanout):
                leaf = os.path.join(top, "a%d" % a, "b%d" % b, "c%d" % c)
                os.makedirs(leaf, exist_ok=True)
                for f in range(files):
                    write(os.path.join(leaf, "f%02d.txt" % f), rng.randbytes(size))
    entries = fanout + fanout**2 + fanout**3 + files * fanout**3
    return entries


def big(root, blocks, block, rng):
    chunk = rng.randbytes(block)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for _ in range(blocks):
            f.write(chunk)
    return blocks * block


def make(root, short):
    """Builds the dataset in root (which must not exist yet) and returns its
    description: sizes and entry counts the workloads check answers against."""
    shape = SHORT if short else FULL
    rng = random.Random(SEED)
    os.makedirs(root)
    write(os.path.join(root, "small.bin"), rng.randbytes(shape["small"]))
    info = {"small": shape["small"]}
    info["d1000"] = flat(root, "d1000", *shape["d1000"], rng)
    info["d10000"] = flat(root, "d10000", *shape["d10000"], rng)
    info["tree"] = tree(root, "tree", *shape["tree"], rng)
    info["big"] = big(root, *shape["big"], rng)
    noext = os.path.join(root, "noext")
    os.makedirs(noext)
    for name, data in SNIFF.items():
        write(os.path.join(noext, name), data)
    info["tree100k"] = tree(root, "tree100k", *shape["tree100k"], rng)
    return info


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("folder", help="folder to create (must not exist)")
    p.add_argument("--short", action="store_true", help="the small variant")
    args = p.parse_args()
    json.dump(make(args.folder, args.short), sys.stdout)
    print()


if __name__ == "__main__":
    main()
