#!/usr/bin/env python3
"""No test, harness or benchmark writes a fixed or guessable name in a folder all users share (/tmp,
/var/tmp, /dev/shm): another local user could put a file or link there first, which a test run as root
would then run, read or write through. Files go into a folder of the run's own (mkdtemp, mktemp -d,
TempDir, tempfile). The lock the README lists as staying is the one name a test makes there.
Usage: shared_folder_names_test.py REPOSITORY_ROOT"""
import re
import subprocess
import sys

root = sys.argv[1]
SHARED = r"/(?:tmp|var/tmp|dev/shm)/"
# A name in a shared folder where it is written, created, opened or run: a redirection, a command that
# makes it, or a call that opens a file by it. mktemp's templates (XXXXXX) are fresh names.
WRITES = [
    re.compile(r">>?\s*['\"]?" + SHARED + r"(?!\S*XXXXXX)"),
    re.compile(r"\b(?:touch|mkdir|cp|mv|ln|tee|install|python3|sh|bash)\b[^|;&\n]*\s['\"]?" + SHARED + r"(?!\S*XXXXXX)"),
    re.compile(r"\b(?:ofstream|fopen|open|creat|mkdir|Path|write_text|write_bytes|writeFileSync|mkdirSync)\s*\(\s*[\w:]*\(?\s*['\"`]" + SHARED),
    re.compile(r"['\"`]" + SHARED + r"[^'\"`]*['\"`]\s*\+\s*(?:std::to_string\(\s*(?:::)?getpid|str\(os\.getpid)"),
    # A name kept for later use: a whole literal given to a variable.
    re.compile(r"=\s*['\"]" + SHARED + r"[^'\"]*['\"]\s*;"),
]
# Where a name is no file the run makes: (file, name, why).
ALLOWED = [
    ("packaging/tests/install_check.sh", "/tmp/tolvane-ssh-package-test.lock", "the lock the README lists"),
    ("apps/client/ui/tests/screens/library.mjs", "/tmp/out.txt", "a command's text on the screen, never run"),
]
TESTS = re.compile(r"(^|/)(tests?|bench|harness)/")

files = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, check=True).stdout.decode()
found = []
for path in files.split("\0"):
    if not path or not TESTS.search(path) or not re.search(r"\.(cpp|hpp|py|sh|mjs|js|ts)$", path) or \
            path == "scripts/tests/shared_folder_names_test.py":
        continue
    with open(f"{root}/{path}", encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            if any(path == file and name in line for file, name, _ in ALLOWED):
                continue
            if any(pattern.search(line) for pattern in WRITES):
                found.append(f"{path}:{number}: {line.strip()}")
if found:
    print("FAIL: fixed names written in a shared folder (use a folder of the run's own):")
    print("\n".join(found))
    sys.exit(1)
print("ok   no test writes a fixed name in a shared folder")
