"""The large client of bench/large/run-large: two release trees A and B made
from real files of this machine (Debian's multiarch library folder, which
holds the Qt plugins too), B differing from A in a few percent of its files,
the release descriptions given to qvxrelease, and B's changed and added files
packed by xz for the peer of the update benchmark.

Everything is made once per size and kept in the cache directory; a finished
workload has a stamp file, so an interrupted one is made again."""
import hashlib
import os
import random
import re
import shutil
import stat
import subprocess

SOURCE = "/usr/lib/x86_64-linux-gnu"
ADDED_SOURCE = "/usr/share"
# The release tool's file names: letters, digits and ._+-@~ only.
PLAIN_NAME = re.compile(r"^[A-Za-z0-9._+@~-]+(/[A-Za-z0-9._+@~-]+)*$")
# Names to which the updater gives the executable flag (M14: mode 0755).
EXECUTABLE_NAMES = {"qvxclient_linux_x86", "qvxclient_linux_amd64", "qvxclient_runscript.sh",
                    "update", "error_report", "package_inst", "QtWebEngineProcess"}
EXECUTABLE_SUFFIXES = {"so", "so.0", "so.1", "so.4", "so.5"}
# Bumped whenever what is made here changes, so that old caches are not used.
STAMP = "large-workload 1\n"

OLD_VERSION = 2001
NEW_VERSION = 2002

# Written by the client's run script, which the updater starts at the end of
# step two: the benchmark waits for it.
RUNSCRIPT = """#!/bin/sh
# The large benchmark client: only says that it was started.
echo started >>"${QVX_CONFIG_DIR:-$HOME/.qvxclient/}client_started.log"
"""


def updater_mode(name, executable):
    """The mode an installed file ends with: what the updater gives a file it
    creates (umask 022, 0755 for its executable names and suffixes), or, for
    a file it replaces, the mode of the file before."""
    base = os.path.basename(name)
    suffix = base.split(".", 1)[1] if "." in base else ""
    if executable or base in EXECUTABLE_NAMES or suffix in EXECUTABLE_SUFFIXES:
        return 0o755
    return 0o644


def regular_files(root, limit_size=None):
    """(relative path, size, executable) of the regular files below root whose
    names the release tool accepts, sorted by path."""
    found = []
    for directory, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if not PLAIN_NAME.match(relative) or relative.endswith("_patch_"):
                continue
            try:
                info = os.lstat(path)
            except OSError:
                continue
            if not stat.S_ISREG(info.st_mode) or not os.access(path, os.R_OK):
                continue
            if limit_size is not None and info.st_size > limit_size:
                continue
            found.append((relative, info.st_size, bool(info.st_mode & 0o100)))
    return found


def choose(files, size_bytes):
    """Every file when they fit; otherwise the 3,500 smallest (so that a
    small workload still has thousands of files) and then others in a fixed
    pseudo-random order while they fit."""
    if sum(f[1] for f in files) <= size_bytes:
        return files
    by_size = sorted(files, key=lambda f: (f[1], f[0]))
    chosen = by_size[:3500]
    total = sum(f[1] for f in chosen)
    rest = sorted(by_size[3500:], key=lambda f: hashlib.sha1(f[0].encode()).hexdigest())
    for f in rest:
        if total + f[1] <= size_bytes:
            chosen.append(f)
            total += f[1]
    return sorted(chosen)


def copy_file(source, destination, mode):
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copyfile(source, destination)
    os.chmod(destination, mode)


def change(path, rng):
    """A new build of the file: a few scattered runs of bytes rewritten (as a
    changed function or constant would) and a little appended."""
    with open(path, "r+b") as f:
        size = os.fstat(f.fileno()).st_size
        for _ in range(16):
            if size > 64:
                f.seek(rng.randrange(size - 16))
                f.write(bytes(rng.randrange(256) for _ in range(12)))
        f.seek(0, os.SEEK_END)
        f.write(bytes(rng.randrange(256) for _ in range(1024)))


def make(cache, size_mb, log=print):
    """Makes (or finds) the workload of size_mb megabytes below cache and
    returns its directory: trees/A, trees/B, input/A.txt, input/B.txt,
    changes.txt (one "changed", "added" or "deleted" line per file of the
    difference) and peer/ (B's changed and added files, xz -9)."""
    root = os.path.join(cache, "size-%d" % size_mb)
    stamp = os.path.join(root, "workload.stamp")
    if os.path.exists(stamp) and open(stamp).read() == STAMP:
        return root
    log("making the workload of %d MB in %s" % (size_mb, root))
    shutil.rmtree(root, ignore_errors=True)
    tree_a = os.path.join(root, "trees", "A")
    tree_b = os.path.join(root, "trees", "B")
    os.makedirs(tree_a)
    os.makedirs(os.path.join(root, "input"))
    rng = random.Random(18)

    files = choose(regular_files(SOURCE), size_mb * 1000 * 1000)
    for relative, _, executable in files:
        copy_file(os.path.join(SOURCE, relative), os.path.join(tree_a, "lib", relative),
                  updater_mode(relative, executable))
    with open(os.path.join(tree_a, "qvxclient_runscript.sh"), "w") as f:
        f.write(RUNSCRIPT)
    os.chmod(os.path.join(tree_a, "qvxclient_runscript.sh"), 0o755)

    # B: 2 % of the files changed (none above 32 MB: patches of the largest
    # libraries take the patch writer minutes and gigabytes), 1 % deleted,
    # 1 % new files from elsewhere.
    subprocess.run(["cp", "-a", tree_a, tree_b], check=True)
    names = ["lib/" + f[0] for f in files]
    sizes = {"lib/" + f[0]: f[1] for f in files}
    candidates = [n for n in names if 4096 <= sizes[n] <= 32 * 1024 * 1024]
    changed = sorted(rng.sample(candidates, max(1, len(names) // 50)))
    rest = [n for n in names if n not in set(changed)]
    deleted = sorted(rng.sample(rest, max(1, len(names) // 100)))
    for name in changed:
        change(os.path.join(tree_b, name), rng)
    for name in deleted:
        os.remove(os.path.join(tree_b, name))
    extra = [f for f in regular_files(ADDED_SOURCE, 4 * 1024 * 1024) if f[1] > 0]
    added = []
    for relative, _, executable in sorted(rng.sample(extra, max(1, len(names) // 100))):
        name = "share/" + relative
        copy_file(os.path.join(ADDED_SOURCE, relative), os.path.join(tree_b, name),
                  updater_mode(name, False))
        added.append(name)

    with open(os.path.join(root, "changes.txt"), "w") as f:
        for kind, group in (("changed", changed), ("added", added), ("deleted", deleted)):
            for name in group:
                f.write("%s %s\n" % (kind, name))
    # Text goes plain and Python sources as gzip; everything else is packed.
    forms = "plain *.txt\ngzip *.py\n"
    with open(os.path.join(root, "input", "A.txt"), "w") as f:
        f.write(forms)
    with open(os.path.join(root, "input", "B.txt"), "w") as f:
        f.write(forms)
        for name in deleted:
            f.write("delete %s 0\n" % name)

    peer = os.path.join(root, "peer")
    for name in changed + added:
        os.makedirs(os.path.dirname(os.path.join(peer, name)), exist_ok=True)
        with open(os.path.join(peer, name + ".xz"), "wb") as out:
            subprocess.run(["xz", "-9", "-T1", "-c", os.path.join(tree_b, name)], stdout=out,
                           check=True)
    with open(stamp, "w") as f:
        f.write(STAMP)
    return root


def tree_listing(root):
    """{relative path: (mode, sha1)} of the regular files below root, and the
    set of its directories."""
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                digest = hashlib.file_digest(f, "sha1").hexdigest() \
                    if hasattr(hashlib, "file_digest") else hashlib.sha1(f.read()).hexdigest()
            files[os.path.relpath(path, root)] = (stat.S_IMODE(os.lstat(path).st_mode), digest)
    return files
