"""Shared by the benchmark scripts: whole processes timed in turns with their
peer, and the real-executable corpus (scripts/fetch-corpus)."""
import csv
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_CORPUS = os.environ.get("QVX_CORPUS_DIR") or os.path.expanduser("~/.cache/quorvex-corpus")


def run_once(command, stdout=None):
    """Wall time (s), CPU time (s) and rusage's peak RSS (KiB) of one run. The
    peak RSS is never below this interpreter's own (see peak_rss)."""
    out = open(stdout, "wb") if stdout else subprocess.DEVNULL
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=out, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if stdout:
        out.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), process.stderr.read().decode()))
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def peak_rss(command, stdout=None):
    """Peak RSS (KiB) of one run of the command alone. The kernel carries the
    peak RSS a process had before exec into its figure, so a command started
    from this interpreter never reports less than the interpreter's ~14 MB;
    started by GNU time, a small process, the floor is ~1 MB."""
    with tempfile.NamedTemporaryFile() as report:
        run_once(["/usr/bin/time", "-f", "%M", "-o", report.name] + command, stdout)
        return int(report.read().split()[-1])


def compare(ours, peer, runs, peer_stdout=None):
    """Runs the two commands alternately, so that load from elsewhere on the
    machine hits both alike. Medians of wall and CPU time; peak RSS of a
    further run each, measured by peak_rss."""
    results = {"ours": [], "peer": []}
    # Inputs just written are still being written back; neither side should
    # pay for that.
    os.sync()
    for _ in range(runs):
        results["ours"].append(run_once(ours))
        results["peer"].append(run_once(peer, peer_stdout))

    def summary(rows, peak):
        return (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows),
                peak)
    return (summary(results["ours"], peak_rss(ours)),
            summary(results["peer"], peak_rss(peer, peer_stdout)))


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def fetch_corpus(corpus):
    """Fills the corpus (cached releases are kept) and returns its entries as
    dicts of the index's columns, with "path" made absolute."""
    subprocess.run([os.path.join(ROOT, "scripts", "fetch-corpus"), corpus], check=True)
    columns = ["path", "group", "arch", "format", "kind", "version"]
    entries = []
    with open(os.path.join(corpus, "index.tsv"), newline="") as index:
        for row in csv.reader(index, delimiter="\t"):
            if not row or row[0].startswith("#"):
                continue
            entry = dict(zip(columns, row))
            entry["path"] = os.path.join(corpus, entry["path"])
            entries.append(entry)
    return entries


def corpus_file(entries, group, version):
    for entry in entries:
        if entry["group"] == group and entry["version"] == version:
            return entry["path"]
    sys.exit("the corpus lacks %s %s" % (group, version))
