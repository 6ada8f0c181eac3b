"""Every command of the README and the manual, run as a reader would run it.

    commands_test.py SOURCE PROGRAM [MPI_PROGRAM]

Each page's fenced blocks are run in order in a folder of the page's own,
made here and removed at the end, which holds the program under test at
./build/driver/abc_smc, the repository's tools/ and python/, the fixture
tests/docs/my_sample.txt, and posterior.csv, the final sample of a small
run on it, as a reader who has made one has: a block may use what a block
before it on the same page made, as a reader going down the page would. Every block
says what it is: `sh` (run with bash; every command must succeed), `python`
(run with Debian's /usr/bin/python3), or `text` (output shown, not run). A
shell block whose first line is `# illustration: ...` is not run (it needs
machines or hours the tests do not have), nor one whose programs the
machine lacks (the sqlite3 shell; CI installs it); the README's two
fresh-machine commands are checked against CI's instead, which runs them.

The commands run at small sizes: each count below is lowered to its cap
where a command asks for more, and OpenMP gets two threads at most.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SMALL = {"particles": 50, "replicates": 50, "datasets": 2, "threads": 2}
ILLUSTRATION = "# illustration:"
KINDS = ("sh", "python", "text")
BLOCK = re.compile(r"^( *)```(\S*)\n(.*?)^\1```$", re.S | re.M)
BLOCK_TIMEOUT = 300


def blocks(text):
    """(line, kind, body) of each fenced block, its indentation taken off."""
    for m in BLOCK.finditer(text):
        indent = len(m.group(1))
        body = "".join(line[indent:] for line in m.group(3).splitlines(True))
        yield text.count("\n", 0, m.start()) + 1, m.group(2), body


def smaller(code, kind):
    """The code with each count of SMALL at most its cap: `--name N` or
    `--name=N` in a shell block, `name=N` (with underscores) in Python;
    mpirun's ranks at most two."""
    def capped(m):
        name = m.group(2).replace("_", "-")
        return m.group(1) + str(min(int(m.group(3)), SMALL[name]))
    names = "|".join(SMALL)
    if kind == "python":
        return re.sub(rf"(\b({names.replace('-', '_')})=)(\d+)", capped, code)
    code = re.sub(rf"(--({names})[ =])(\d+)", capped, code)
    return re.sub(r"(mpirun\b[^\n]*? -n )(\d+)",
                  lambda m: m.group(1) + str(min(2, int(m.group(2)))), code)


def fresh_machine_commands(source, body, problems, where):
    """The README's build-and-test command is CI's, and its build-and-run
    command the same build followed by the program."""
    ci = open(os.path.join(source, ".ci", "run")).read().splitlines()
    test_command = next((line for line in ci if line.startswith("tools/install_packages &&")),
                        None)
    command = body.strip()
    build = test_command.rsplit(" && ", 1)[0] if test_command else None
    if command != test_command and command != f"{build} && ./build/driver/abc_smc":
        problems.append(f"{where}: neither CI's README command ({test_command!r}) nor its "
                        f"build followed by ./build/driver/abc_smc")


# The final sample every page's folder starts with.
FIXTURE_RUN = ["--types-file", "my_sample.txt", "--sample-size", "200", "--population-limit",
               "2000", "--target-tolerance", "0.05", "--types-scale", "100", "--method",
               "adaptive", "--particles", "40", "--quiet", "--output", "posterior.csv"]


def environment(program):
    return dict(os.environ, ABC_SMC=program, OMP_THREAD_LIMIT="2", PYTHONDONTWRITEBYTECODE="1",
                OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
                OMPI_MCA_rmaps_base_oversubscribe="1")


def fixtures(source, program):
    """A folder holding my_sample.txt and posterior.csv."""
    made = tempfile.mkdtemp(prefix="abc_smc_docs_")
    shutil.copy(os.path.join(source, "tests", "docs", "my_sample.txt"), made)
    subprocess.run([program] + FIXTURE_RUN, cwd=made, env=environment(program), check=True,
                   stdout=subprocess.DEVNULL, timeout=BLOCK_TIMEOUT)
    return made


def programs_missing(code):
    """The programs a shell block runs that this machine lacks (the sqlite3
    shell, say, which the project does not need): each line's first word,
    but for continued lines and comments."""
    missing = []
    continued = False
    for line in code.splitlines():
        words = line.split()
        if words and not continued and not words[0].startswith("#"):
            first = words[0]
            if "/" not in first and "=" not in first and shutil.which(first) is None:
                missing.append(first)
        continued = line.endswith("\\")
    return missing


def both_fresh_machine_commands(source, problems):
    readme = open(os.path.join(source, "README.md")).read()
    ends = [body.strip().rsplit(" && ", 1)[-1] for _, kind, body in blocks(readme)
            if kind == "sh" and body.startswith("tools/install_packages")]
    if len(ends) != 2 or not any(e.startswith("ctest") for e in ends):
        problems.append("README.md: not the two fresh-machine commands (build and run the "
                        "program; build and run the tests)")


def folder_for_page(source, made, program, mpi_program):
    work = tempfile.mkdtemp(prefix="abc_smc_docs_")
    os.makedirs(os.path.join(work, "build", "driver"))
    os.symlink(program, os.path.join(work, "build", "driver", "abc_smc"))
    if mpi_program:
        os.symlink(mpi_program, os.path.join(work, "build", "driver", "abc_smc_mpi"))
    for name in ("tools", "python"):
        os.symlink(os.path.join(source, name), os.path.join(work, name))
    for name in os.listdir(made):
        shutil.copy(os.path.join(made, name), work)
    return work


def run_page(source, made, page, program, mpi_program, problems, skipped):
    text = open(os.path.join(source, page)).read()
    work = folder_for_page(source, made, program, mpi_program)
    env = environment(program)
    try:
        for line, kind, body in blocks(text):
            where = f"{page}:{line}"
            if kind not in KINDS:
                problems.append(f"{where}: a block of kind {kind!r}; say which it is: "
                                + ", ".join(KINDS))
                continue
            if kind == "text":
                continue
            if kind == "sh" and body.startswith(ILLUSTRATION):
                skipped.append(f"{where}: {body.splitlines()[0][len(ILLUSTRATION):].strip()}")
                continue
            if kind == "sh" and body.startswith("tools/install_packages"):
                fresh_machine_commands(source, body, problems, where)
                continue
            if kind == "sh" and "mpirun" in body and not mpi_program:
                skipped.append(f"{where}: no abc_smc_mpi in this build")
                continue
            if kind == "sh" and programs_missing(body):
                skipped.append(f"{where}: {', '.join(programs_missing(body))} not installed")
                continue
            code = smaller(body, kind)
            command = (["bash", "-e", "-o", "pipefail", "-c", code] if kind == "sh"
                       else ["/usr/bin/python3", "-c", code])
            start = time.monotonic()
            try:
                done = subprocess.run(command, cwd=work, env=env, capture_output=True,
                                      text=True, errors="replace", timeout=BLOCK_TIMEOUT)
            except subprocess.TimeoutExpired:
                problems.append(f"{where}: still running after {BLOCK_TIMEOUT} s:\n{code}")
                continue
            if done.returncode != 0:
                problems.append(f"{where}: exit status {done.returncode}:\n{code}\n"
                                f"--- standard error (its end):\n{done.stderr[-2000:]}")
            else:
                print(f"ran {where} ({time.monotonic() - start:.1f} s)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    source, program = sys.argv[1], os.path.abspath(sys.argv[2])
    mpi_program = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else None
    pages = ["README.md"] + sorted(os.path.join("docs", f)
                                   for f in os.listdir(os.path.join(source, "docs"))
                                   if f.endswith(".md"))
    problems, skipped = [], []
    both_fresh_machine_commands(source, problems)
    made = fixtures(source, program)
    try:
        for page in pages:
            run_page(source, made, page, program, mpi_program, problems, skipped)
    finally:
        shutil.rmtree(made, ignore_errors=True)
    for s in skipped:
        print(f"not run: {s}")
    for p in problems:
        print(f"FAIL: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
