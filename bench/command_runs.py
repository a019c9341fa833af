"""What the benchmarks that run glem's command line share: one command in a
process of its own under GNU time, and the lines that say where a report's
figures came from."""

import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
# GNU time gives a child's own peak memory; wait4's figure for a child of a
# benchmark is not it: Linux folds the parent's high-water mark at spawn into
# the child's, so every command would seem to need at least what the script holds.
TIME = shutil.which("time", path="/usr/bin:/bin")


@dataclass
class CommandRun:
    seconds: float | None = None
    cpu_seconds: float | None = None
    peak_mb: float | None = None  # MiB
    error: str | None = None  # the last line the command wrote on stderr, or the timeout
    timed_out: bool = False

    @property
    def ok(self):
        return self.error is None

    @property
    def status(self):
        return "ok" if self.ok else "timeout" if self.timed_out else "failed"


def _time_figure(report: str, label: str) -> str | None:
    match = re.search(rf"^\s*{re.escape(label)}[^:]*:\s*(\S+)\s*$", report, re.MULTILINE)
    return match.group(1) if match else None


def _last_line(text: str) -> str:
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def run_glem(arguments: list[str], timeout: float, folder: Path) -> CommandRun:
    """One glem command in a process of its own under `time -v` (its reports in
    ``folder``): wall and CPU time, peak resident memory, and its error."""
    report_path, stderr_path = folder / "time.txt", folder / "stderr.txt"
    command = [TIME, "-v", "--output", str(report_path), sys.executable, "-m", "glem", *arguments]
    start = time.perf_counter()
    with open(stderr_path, "w") as stderr:
        # A session of its own, so a timeout stops glem as well as the time process.
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True,
                                   cwd=REPOSITORY)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return CommandRun(error=f"timeout after {timeout:.0f} s", timed_out=True)
    run = CommandRun(seconds=time.perf_counter() - start)
    report = report_path.read_text() if report_path.exists() else ""
    peak_kib = _time_figure(report, "Maximum resident set size")
    run.peak_mb = int(peak_kib) / 1024 if peak_kib and peak_kib.isdigit() else None
    user, system = _time_figure(report, "User time"), _time_figure(report, "System time")
    if user and system:
        run.cpu_seconds = float(user) + float(system)
    if process.returncode != 0:
        run.error = _last_line(stderr_path.read_text()) or f"exit status {process.returncode}"
    return run


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            return next(line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name"))
    except (OSError, StopIteration):
        return platform.processor() or "unknown CPU"


def memory_description() -> str:
    try:
        with open("/proc/meminfo") as meminfo:
            kib = next(int(line.split()[1]) for line in meminfo if line.startswith("MemTotal"))
    except (OSError, StopIteration, ValueError):
        return ""
    return f", {kib / 2**20:.0f} GiB memory"


def _git(*arguments) -> str:
    done = subprocess.run(["git", *arguments], cwd=REPOSITORY, capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else ""


def commit_description() -> str:
    commit = _git("rev-parse", "--short", "HEAD") or "unknown"
    # The figures come from the code in the tree, which may not be the commit yet.
    changed = _git("status", "--porcelain", "--", "python", "src", "include", "CMakeLists.txt", "pyproject.toml")
    return f"{commit} (with uncommitted changes to the library)" if changed else commit


def command_used(script: str) -> str:
    return " ".join([".venv/bin/python", f"bench/{script}", *sys.argv[1:]])


def markdown_table(header, lines) -> list[str]:
    return ["| " + " | ".join(header) + " |", "|" + "---|" * len(header),
            *("| " + " | ".join(line) + " |" for line in lines)]
