#!/usr/bin/env python3
"""Mutation testing: small faults put into the product one at a time.

Each mutant is one mechanical change to one source file of a part (a
comparison operator turned into its neighbour, a "+ 1" or "- 1" dropped, the
condition of an early return made false, a sync or a check taken out). Every
mutant is built in a copy of the tree and the Linux suite is run against it;
a mutant that the suite passes is a survivor: a fault no test notices.

Mutants that cannot change what the tool does are listed, each with its
reason, in tests/mutants-accepted.txt, matched by file, the line's text and
the change (not by line number), so that the report shows only real gaps.
An entry that matches no mutant any more is reported as stale, not fatal.

    tests/mutate.py [--quick | --sample N] [--part NAME]... [--windows] [--timeout S] [--list]

--list prints the mutants, the counts per part and the stale entries.

The Windows layer is a part of its own (--windows, or --part windows): its
mutants are built as the 64-bit Windows program and its unit tests, with
the LZO that ./dev windows builds in build-win64/, and both Windows suites
(the unit tests and the end-to-end suite) run against each under wine.

Uses CORVANE_JOBS cores (default: half of them), two for each copy.
"""

import argparse
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build-mutate")
ACCEPTED = os.path.join(ROOT, "tests", "mutants-accepted.txt")
RESULTS = os.path.join(WORK, "last-run.tsv")

PARTS = {
    "codec": [
        "sources/utils/lzo1x/lzo1x_pack.cpp",
        "sources/utils/lzo1x/lzo1x_pack_block.h",
        "sources/utils/lzo1x/lzo1x_pack_block.cpp",
        "sources/utils/lzo1x/lzo1x_pack_join.cpp",
        "sources/utils/lzo1x/lzo1x_pack_pool.cpp",
        "sources/utils/lzo1x/lzo1x_unpack.cpp",
        "sources/utils/lzo1x/lzo1x_walk.h",
        "sources/utils/lzo1x/lzo1x_copy.h",
        "sources/utils/lzo1x/lzo1x_match_forms.h",
        "sources/utils/lzo1x/include/lzo1x_byte_order.h",
    ],
    "container": [
        "sources/utils/corvane/save_container.cpp",
        "sources/utils/corvane/unpacked_output.cpp",
        "sources/utils/corvane/write_behind.cpp",
    ],
    "posix": [
        "sources/utils/ts_disk_posix.cpp",
        "sources/utils/ts_file_system.cpp",
        "sources/utils/ts_file_system_posix.cpp",
        "sources/utils/ts_links_posix.cpp",
        "sources/utils/ts_memory.cpp",
        "sources/utils/ts_memory_posix.cpp",
        "sources/utils/ts_metadata_posix.cpp",
        "sources/utils/ts_signals_posix.cpp",
        "sources/utils/ts_threads_posix.cpp",
        "sources/utils/ts_writer.cpp",
        "sources/utils/ts_writer_posix.cpp",
    ],
    "threads": [
        "sources/utils/lzo1x/lzo1x_unpack_parallel.cpp",
        "sources/utils/lzo1x/lzo1x_unpack_pass_one.cpp",
        "sources/utils/lzo1x/lzo1x_unpack_plan.cpp",
        "sources/utils/lzo1x/lzo1x_unpack_pass_two.cpp",
        "sources/utils/lzo1x/lzo1x_unpack_work.h",
    ],
    "join": [
        "sources/utils/lzo1x/lzo1x_pack.cpp",
        "sources/utils/lzo1x/lzo1x_pack_block.h",
        "sources/utils/lzo1x/lzo1x_pack_block.cpp",
        "sources/utils/lzo1x/lzo1x_pack_join.cpp",
        "sources/utils/lzo1x/lzo1x_pack_pool.cpp",
    ],
    "windows": [
        "sources/utils/ts_disk_win32.cpp",
        "sources/utils/ts_file_system_win32.cpp",
        "sources/utils/ts_memory_win32.cpp",
        "sources/utils/ts_messages_win32.cpp",
        "sources/utils/ts_paths_win32.cpp",
        "sources/utils/ts_signals_win32.cpp",
        "sources/utils/ts_threads_win32.cpp",
        "sources/utils/ts_writer_win32.cpp",
    ],
}
# Parts built for 64-bit Windows and run under wine; only when asked for.
WINDOWS_PARTS = {"windows"}
WINDOWS_LZO = os.path.join(ROOT, "build-win64", "lzo")
WINE = ["setarch", "-R", "/usr/lib/wine/wine64"]

# Calls whose removal is a fault: the decoder's bounds checks, the check
# that the input is still intact, the syncs. (TS_CHECK, for conditions
# that cannot happen, is left alone: no test can make those calls fail.)
CALLS = [
    (re.compile(r"\bneed_(?:input|output|behind)\((?:[^()]|\([^()]*\))*\);"), ";", "check removed"),
    (re.compile(r"\binput_intact\(input\)"), "true", "check removed"),
    (re.compile(r"\b[\w.]+->intact\(\)"), "true", "check removed"),
    (re.compile(r"\bsync_file\((?:[^()]|\([^()]*\))*\)"), "true", "sync removed"),
    (re.compile(r"\bsync_folder\((?:[^()]|\([^()]*\))*\)"), "true", "sync removed"),
    (re.compile(r"\bfsync\([^()]*\)"), "0", "sync removed"),
    (re.compile(r"\bsyncfs\([^()]*\)"), "0", "sync removed"),
]

COMPARISONS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
COMPARISON = re.compile(r"(?<=\s)(<=|>=|==|!=|<|>)(?=\s)")
OFF_BY_ONE = re.compile(r"\s[+-] 1(?![\w.'])")


@dataclass
class Mutant:
    part: str
    file: str
    start: int
    end: int
    replacement: str
    line_number: int
    line: str  # the line's text before the change, stripped
    change: str
    before: str = ""  # the nearest line above with more than a brace, to tell like lines apart

    def key(self):
        return (self.file, self.line, self.change)

    def where(self):
        return f"{self.file}:{self.line_number}: {self.line}  [{self.change}]"


def code_view(text):
    """The text with comments, string and character literals and
    preprocessor lines (other than #define) blanked, offsets kept."""
    out = list(text)
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and text[i:].lstrip(" ").startswith("#") and not text[i:].lstrip(
            " "
        ).startswith("#define"):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
            continue
        at_line_start = c == "\n"
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                out[k] = " "
            i = j + 1
        else:
            i += 1
    return "".join(out)


def matching(code, i, open_char, close_char):
    """The index just past the bracket that closes the one at i."""
    depth = 0
    for j in range(i, len(code)):
        if code[j] == open_char:
            depth += 1
        elif code[j] == close_char:
            depth -= 1
            if depth == 0:
                return j + 1
    return -1


def ordinal(n):
    return {1: "1st", 2: "2nd", 3: "3rd"}.get(n, f"{n}th")


def mutants_of(part, file):
    text = open(os.path.join(ROOT, file)).read()
    code = code_view(text)
    line_starts = [0] + [m.end() for m in re.finditer("\n", text)]

    def line_at(offset):
        lo, hi = 0, len(line_starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if line_starts[mid] <= offset:
                lo = mid
            else:
                hi = mid - 1
        return lo + 1, text_of_line(lo)

    def text_of_line(index):
        end = text.find("\n", line_starts[index])
        return text[line_starts[index] : end if end >= 0 else len(text)].strip().rstrip("\\").strip()

    found = []
    seen_on_line = {}

    def add(start, end, replacement, change):
        number, line = line_at(start)
        count = seen_on_line.get((number, change), 0) + 1
        seen_on_line[(number, change)] = count
        label = change if count == 1 else f"{change} ({ordinal(count)} on the line)"
        above = number - 2
        while above > 0 and text_of_line(above) in ("", "{", "}", "};"):
            above -= 1
        found.append(Mutant(part, file, start, end, replacement, number, line, label,
                            text_of_line(above) if above >= 0 else ""))

    for m in COMPARISON.finditer(code):
        op = m.group(1)
        add(m.start(), m.end(), COMPARISONS[op], f'"{op}" to "{COMPARISONS[op]}"')
    for m in OFF_BY_ONE.finditer(code):
        add(m.start(), m.end(), "", f'"{m.group().strip()}" dropped')
    for m in re.finditer(r"\bif \(", code):
        open_at = m.end() - 1
        close = matching(code, open_at, "(", ")")
        if close < 0:
            continue
        rest = code[close:].lstrip(" \\\n")
        if rest.startswith("{"):
            body_start = close + code[close:].index("{")
            body = code[body_start : matching(code, body_start, "{", "}")]
        else:
            body = rest[: rest.find(";") + 1]
        if re.search(r"\breturn\b", body if rest.startswith("{") else body[:7]):
            add(open_at + 1, close - 1, "false", "early return never taken")
    for pattern, replacement, change in CALLS:
        for m in pattern.finditer(code):
            before = code[: m.start()].rstrip()
            if before.endswith(("bool", "void", "int")):  # the definition
                continue
            add(m.start(), m.end(), replacement, f"{m.group().split('(')[0]}(...) {change}")
    found.sort(key=lambda mu: (mu.file, mu.start))
    return found


def read_accepted():
    """Entries of three lines ("file:", "line:", "change:"), an optional
    "after:" (the line above, for lines that read alike) and a "why:" line,
    separated by blank lines; "#" starts a comment line."""
    entries, current = [], {}
    lines = open(ACCEPTED).read().splitlines() if os.path.exists(ACCEPTED) else []
    for raw in lines + [""]:
        if raw.startswith("#"):
            continue
        if not raw.strip():
            if current:
                if not {"file", "line", "change", "why"} <= current.keys():
                    print(f"mutants-accepted.txt: an entry lacks a field: {current}", file=sys.stderr)
                else:
                    entries.append(current)
            current = {}
            continue
        name, _, value = raw.partition(":")
        current[name.strip()] = value.strip()
    return entries


def earlier_outcome(earlier, mu):
    """The mutant's outcome in the last run, or None."""
    return earlier.get(mu.key() + (mu.before,), earlier.get(mu.key()))


def run_group(command, timeout, **kwargs):
    """Runs command in its own process group; kills the group on timeout.
    Gives (return code, output), the code None on timeout."""
    process = subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True, **kwargs
    )
    try:
        out, _ = process.communicate(timeout=timeout)
        return process.returncode, out.decode(errors="replace")
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, _ = process.communicate()
        return None, out.decode(errors="replace")


def wine_environment(windows_build):
    return dict(os.environ, WINEPREFIX=os.path.join(windows_build, "wineprefix"),
                WINEARCH="win64", WINEDEBUG="-all")


def prepare_windows(source, base, jobs):
    """The 64-bit Windows build of a copy, with a wine prefix of its own."""
    build = os.path.join(base, "build-win64")
    if not os.path.exists(os.path.join(WINDOWS_LZO, "lib", "liblzo2.a")):
        sys.exit(f"no LZO for Windows in {WINDOWS_LZO}: run ./dev windows 64 first")
    environment = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(WINDOWS_LZO, "lib", "pkgconfig"))
    code, out = run_group(
        ["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(source, "cmake", "mingw-x86_64.cmake"),
         "-DCORVANE_TARGET_PREFIX=" + WINDOWS_LZO, "-DCORVANE_GTEST_SOURCE=/usr/src/googletest"],
        600, env=environment)
    if code != 0:
        sys.exit(f"{build}: cmake failed\n{out}")
    code, out = run_group(["cmake", "--build", build, "--parallel", str(jobs)], 1800)
    if code != 0:
        sys.exit(f"{build}: the build failed\n{out[-3000:]}")
    wine = wine_environment(build)
    if not os.path.exists(os.path.join(wine["WINEPREFIX"], "system.reg")):
        wine["WINEDLLOVERRIDES"] = "mscoree,mshtml="
        run_group(["wineboot", "-i"], 600, env=wine)
        run_group(["wineserver", "-w"], 600, env=wine)
    return build


def prepare_copy(index, jobs, windows=False):
    """A copy of the tree as it stands and a build of it (and, with
    `windows`, its Windows build); the suite must pass there before any
    mutant counts."""
    base = os.path.join(WORK, f"copy{index}")
    source = os.path.join(base, "source")
    build = os.path.join(base, "build")
    files = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard"],
        cwd=ROOT, check=True, capture_output=True, text=True,
    ).stdout.split("\n")
    for name in filter(None, files):
        origin = os.path.join(ROOT, name)
        if not os.path.isfile(origin):
            continue
        target = os.path.join(source, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.exists(target) or open(origin, "rb").read() != open(target, "rb").read():
            shutil.copy2(origin, target)
    code, out = run_group(
        ["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release"], 600
    )
    if code != 0:
        sys.exit(f"copy {index}: cmake failed\n{out}")
    code, out = run_group(["cmake", "--build", build, "--parallel", str(jobs)], 1800)
    if code != 0:
        sys.exit(f"copy {index}: the build failed\n{out[-3000:]}")
    windows_build = prepare_windows(source, base, jobs) if windows else None
    return source, build, windows_build


# Devices the suite writes to. A mutant run as root may replace one with a
# regular file instead (a writer that takes a device for a file), which
# would break every later test and every program on the machine: each is
# checked after each mutant and put back.
DEVICES = {"/dev/null": (1, 3), "/dev/zero": (1, 5), "/dev/full": (1, 7)}


def put_back_devices():
    """The devices that were no longer themselves, now made anew."""
    damaged = []
    for path, (major, minor) in DEVICES.items():
        try:
            status = os.lstat(path)
            if (stat.S_ISCHR(status.st_mode) and os.major(status.st_rdev) == major
                    and os.minor(status.st_rdev) == minor):
                continue
            os.unlink(path)
        except FileNotFoundError:
            pass
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        os.chmod(path, 0o666)
        damaged.append(path)
    return damaged


def run_suite(build, jobs, timeout):
    return run_group(
        ["ctest", "--test-dir", build, "--parallel", str(jobs), "--stop-on-failure",
         "--timeout", str(timeout), "--output-on-failure"],
        timeout * 4,
    )


def run_windows_suite(build, windows_build, jobs, timeout):
    """The Windows unit tests, then the end-to-end suite against the Windows
    program, as ./dev windows-test 64 runs them."""
    wine = wine_environment(windows_build)
    code, out = run_group(
        ["ctest", "--test-dir", windows_build, "--parallel", str(jobs), "--stop-on-failure",
         "--timeout", str(timeout), "--output-on-failure"],
        timeout * 4, env=wine)
    if code != 0:
        return code, out
    wine.update(CORVANE_PROGRAM=os.path.join(windows_build, "corvane.exe"),
                CORVANE_RUNNER=" ".join(WINE), CORVANE_TARGET="windows")
    return run_group(
        ["ctest", "--test-dir", build, "-L", "cli", "--parallel", str(jobs), "--stop-on-failure",
         "--timeout", str(timeout), "--output-on-failure"],
        timeout * 4, env=wine)


def main():
    parser = argparse.ArgumentParser(description="mutation testing of the product's sources")
    parser.add_argument("--quick", action="store_true", help="a sample of 30 mutants per part")
    parser.add_argument("--sample", type=int, default=0, help="N mutants per part, drawn at random")
    parser.add_argument("--seed", type=int, default=1, help="for the sample")
    parser.add_argument("--part", action="append", choices=sorted(PARTS), help="only these parts")
    parser.add_argument("--windows", action="store_true",
                        help="the Windows layer, run under wine (--part windows)")
    parser.add_argument("--timeout", type=int, default=120, help="seconds a test may take")
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    parser.add_argument("--rerun-survivors", action="store_true",
                        help="run again only the last run's survivors (after new tests), "
                             "keeping its other outcomes")
    args = parser.parse_args()
    sample = args.sample or (30 if args.quick else 0)

    parts = (args.part or []) + (["windows"] if args.windows else [])
    parts = list(dict.fromkeys(parts)) or [part for part in PARTS if part not in WINDOWS_PARTS]
    windows = any(part in WINDOWS_PARTS for part in parts)
    every = {part: [mu for file in PARTS[part] for mu in mutants_of(part, file)] for part in parts}
    accepted = read_accepted()

    def accepts(entry, mu):
        return (entry["file"], entry["line"], entry["change"]) == mu.key() and (
            "after" not in entry or entry["after"] == mu.before)

    def is_accepted(mu):
        return any(accepts(e, mu) for e in accepted)

    checked_files = {file for part in parts for file in PARTS[part]}
    stale = [e for e in accepted if e["file"] in checked_files
             and not any(accepts(e, mu) for mus in every.values() for mu in mus)]

    chosen = []
    for part in parts:
        candidates = [mu for mu in every[part] if not is_accepted(mu)]
        if sample and sample < len(candidates):
            candidates = sorted(random.Random(args.seed).sample(candidates, sample), key=lambda mu: (mu.file, mu.start))
        chosen += candidates
    # The last run's outcomes, by mutant, for --rerun-survivors.
    earlier = {}
    if args.rerun_survivors:
        if not os.path.exists(RESULTS):
            sys.exit(f"no earlier run in {RESULTS}")
        for row in open(RESULTS).read().splitlines():
            fields = row.split("\t")
            earlier[tuple(fields[1:])] = fields[0]
        chosen = [mu for mu in chosen if earlier_outcome(earlier, mu)]
    if args.list:
        for mu in chosen:
            print(mu.where())
        for part in parts:
            print(f"{part}: {len(every[part])} mutants, "
                  f"{sum(is_accepted(mu) for mu in every[part])} accepted")
        for e in stale:
            print(f"stale: {e['file']}: {e['line']}  [{e['change']}]")
        return

    cores = int(os.environ.get("CORVANE_JOBS") or max(2, (os.cpu_count() or 2) // 2))
    per_copy = 2 if cores >= 2 else 1
    copies = max(1, min(cores // per_copy, len(chosen)))
    started = time.time()
    print(f"{len(chosen)} mutants in {', '.join(parts)}; {copies} copies of the tree, "
          f"{per_copy} cores each ({cores} of {os.cpu_count()} cores)", flush=True)
    os.makedirs(WORK, exist_ok=True)
    prepared = [None] * copies

    def prepare(index):
        prepared[index] = prepare_copy(index, per_copy, windows)

    threads = [threading.Thread(target=prepare, args=(i,)) for i in range(copies)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if any(p is None for p in prepared):
        sys.exit("a copy of the tree could not be prepared")
    code, out = 0, ""
    if any(part not in WINDOWS_PARTS for part in parts):
        code, out = run_suite(prepared[0][1], per_copy, args.timeout)
    if code == 0 and windows:
        code, out = run_windows_suite(prepared[0][1], prepared[0][2], per_copy, args.timeout)
    if code != 0:
        sys.exit("the suite fails without any mutant:\n" + out[-3000:])
    print(f"the suite passes unchanged in {time.time() - started:.0f} s", flush=True)

    lock = threading.Lock()
    results = {}
    for mu in chosen:
        if earlier_outcome(earlier, mu) not in (None, "survived"):
            results[id(mu)] = earlier_outcome(earlier, mu)
    queue = [mu for mu in chosen if id(mu) not in results]
    total = len(queue)

    def work(index):
        source, build, windows_build = prepared[index]
        while True:
            with lock:
                if not queue:
                    return
                mu = queue.pop(0)
            path = os.path.join(source, mu.file)
            original = open(path).read()
            began = time.time()
            try:
                with open(path, "w") as f:
                    f.write(original[: mu.start] + mu.replacement + original[mu.end :])
                on_windows = mu.part in WINDOWS_PARTS
                code, _ = run_group(["cmake", "--build", windows_build if on_windows else build,
                                     "--parallel", str(per_copy)], 900)
                if code != 0:
                    outcome = "not built"
                else:
                    if on_windows:
                        code, out = run_windows_suite(build, windows_build, per_copy, args.timeout)
                    else:
                        code, out = run_suite(build, per_copy, args.timeout)
                    if code is None or "***Timeout" in out:
                        outcome = "killed by timeout"
                    elif code != 0:
                        outcome = "killed"
                    else:
                        outcome = "survived"
            finally:
                with open(path, "w") as f:
                    f.write(original)
            with lock:
                for device in put_back_devices():
                    print(f"{device} was replaced while {mu.where()} ran; made anew", flush=True)
                results[id(mu)] = outcome
                done = total - len(queue)
                print(f"[{done}/{total}, {time.time() - began:.0f} s] {outcome}: {mu.where()}",
                      flush=True)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(copies)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    with open(RESULTS, "w") as f:
        for mu in chosen:
            if id(mu) in results:
                f.write("\t".join((results[id(mu)],) + mu.key() + (mu.before,)) + "\n")

    print()
    survivors = [mu for mu in chosen if results.get(id(mu)) == "survived"]
    if survivors:
        print("Surviving mutants (faults no test notices):")
        for mu in survivors:
            print("  " + mu.where())
    if stale:
        print("Stale entries in tests/mutants-accepted.txt (no such mutant now):")
        for e in stale:
            print(f"  {e['file']}: {e['line']}  [{e['change']}]")
    print()
    print(f"{time.strftime('%Y-%m-%d')}, {cores} of {os.cpu_count()} cores, "
          f"{time.time() - started:.0f} s" + (f", a sample of {sample} per part" if sample else ""))
    print(f"{'part':<10} {'mutants':>8} {'accepted':>9} {'run':>5} {'not built':>10} "
          f"{'killed':>7} {'by timeout':>11} {'survived':>9} {'kill rate':>10}")
    for part in parts:
        mine = [mu for mu in chosen if mu.part == part]
        counts = {k: sum(results.get(id(mu)) == k for mu in mine)
                  for k in ("not built", "killed", "killed by timeout", "survived")}
        built = counts["killed"] + counts["killed by timeout"] + counts["survived"]
        rate = f"{100 * (built - counts['survived']) / built:.0f} %" if built else "-"
        print(f"{part:<10} {len(every[part]):>8} {sum(is_accepted(mu) for mu in every[part]):>9} "
              f"{len(mine):>5} {counts['not built']:>10} {counts['killed']:>7} "
              f"{counts['killed by timeout']:>11} {counts['survived']:>9} {rate:>10}")


if __name__ == "__main__":
    main()
