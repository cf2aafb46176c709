"""From "Open directory" in the real application's files panel to its rows painted, beside OpenSSH's `sftp`
listing the same folder with `ls -l`, against the loopback sshd fixture, in one run.

Usage (inside an X server, e.g. xvfb-run -a -s "-screen 0 1600x1000x24"):
    open_directory.py TOLVANE_SSH_BINARY [--tries 5] [--entries 2000,20000]
TOLVANE_FIXTURES must name the folder holding sshd.env (tests/harness/sshd/start.sh writes it).

For each count of `--entries` the bench makes a folder of that many empty files in a folder of its own in
the test user's home (removed at the end). In the application (a test build, --automation, through
WebKitWebDriver) a connected tab's files panel is sent to that folder: the time runs inside the page from
the click on "Open directory" until a row of the folder is in the document and the frame after it has
been drawn (two animation frames later), then the panel goes back to the home folder. `sftp` runs one batch
`ls -l FOLDER` on an open session: the time of that batch less that of an empty batch. The tries alternate.
"""

import argparse
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "terminal"))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from bench_fixture import sshd_settings  # noqa: E402
from click_to_prompt import App  # noqa: E402

# Clicks "Open directory" for the path already typed and answers once a row of the folder (a name with the
# folder's prefix: of 20,000 entries the panel shows the 2,000 the server listed first) is in the document
# and two frames have gone by (the one that draws it has been painted).
OPEN_DIRECTORY = """
const [prefix, done] = arguments;
const start = performance.now();
const row = () => [...document.querySelectorAll('.files-panel .file-row__name')].some((n) => n.textContent.startsWith(prefix));
const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done({rows: performance.now() - start,
  drawn: document.querySelectorAll('.files-panel .file-row').length})));
const observer = new MutationObserver(() => { if (row()) { observer.disconnect(); painted(); } });
observer.observe(document.querySelector('.files-panel'), {childList: true, subtree: true, characterData: true});
[...document.querySelectorAll('.files-panel button')].find((b) => b.textContent.trim() === 'Open directory').click();
"""


def make_folders(sshd, counts):
    user = pwd.getpwnam(sshd["SSHD_USER"])
    root = tempfile.mkdtemp(prefix="files-bench-", dir=user.pw_dir)
    folders = {}
    for count in counts:
        folder = os.path.join(root, f"entries-{count}")
        os.mkdir(folder)
        for n in range(count):
            open(os.path.join(folder, f"file-{n:05d}.txt"), "w").close()
        folders[count] = folder
    for dirpath, dirnames, filenames in os.walk(root):
        for name in [dirpath, *(os.path.join(dirpath, f) for f in filenames)]:
            os.chown(name, user.pw_uid, user.pw_gid)
    os.chmod(root, 0o755)
    return root, folders


def sftp_batch(sshd, commands, scratch):
    batch = os.path.join(scratch, "batch")
    with open(batch, "w") as f:
        f.write("pwd\n" + commands)
    command = ["sftp", "-F", "/dev/null", "-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
               "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-i", sshd["SSHD_KEY_ED25519"],
               "-P", sshd["SSHD_PORT"], "-b", batch, f"{sshd['SSHD_USER']}@{sshd['SSHD_HOST']}"]
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


class FilesApp(App):
    def open_tab(self):
        self.d.execute("document.querySelector('.host-row__open').click()")
        self.wait(lambda: self.d.execute("return !!document.querySelector('.files-panel .file-row')"), "the files panel")

    def set_path(self, path):
        # As typing would: the field's own value setter, then an input event (React reads that).
        self.d.execute("""
            const field = document.querySelector('.files-panel input[aria-label="Remote directory"]');
            Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, arguments[0]);
            field.dispatchEvent(new Event('input', {bubbles: true}));""", path)

    def open_directory(self, path, prefix):
        self.set_path(path)
        result = self.d.execute_async(OPEN_DIRECTORY, prefix)
        # Back home, so the next try lists the folder anew (asked again should a click be lost while the
        # page is busy drawing).
        for attempt in range(3):
            self.set_path(".")
            self.d.execute("[...document.querySelectorAll('.files-panel button')].find((b) => b.textContent.trim() === 'Open directory').click()")
            try:
                self.d.wait_for(lambda: not self.d.execute(
                    "return [...document.querySelectorAll('.files-panel .file-row__name')].some((n) => n.textContent.startsWith(arguments[0]))",
                    prefix), "the home folder", 15)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        return result["rows"] / 1000, result["drawn"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--tries", type=int, default=5)
    parser.add_argument("--entries", default="2000,20000")
    args = parser.parse_args()
    counts = [int(c) for c in args.entries.split(",")]
    sshd = sshd_settings("open directory")
    root, folders = make_folders(sshd, counts)
    scratch = tempfile.mkdtemp(prefix="tolvane-files-bench-")
    app = FilesApp(os.path.abspath(args.binary), sshd)
    try:
        app.create_vault_and_host()
        app.trust_once()
        app.open_tab()
        app.d.cmd("POST", "/timeouts", {"script": 60000})
        for count in counts:
            ours, theirs, drawn = [], [], 0
            for _ in range(args.tries):
                empty = sftp_batch(sshd, "", scratch)
                theirs.append(sftp_batch(sshd, f"ls -l {folders[count]}\n", scratch) - empty)
                seconds, drawn = app.open_directory(folders[count], "file-")
                ours.append(seconds)
            o, t = statistics.median(ours), statistics.median(theirs)
            print(f"{count} entries, median of {args.tries}: Open directory to painted rows {o * 1000:.0f} ms "
                  f"({drawn} rows drawn), sftp ls -l {t * 1000:.0f} ms, ratio {o / t:.2f}")
    finally:
        app.close()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
