#!/usr/bin/env python3
"""The remote file commands through the command runner against the sshd fixture.

usage: files_test.py RUNNER

Reads $TOLVANE_FIXTURES/sshd.env. Works in a fresh directory owned by the fixture's SSH user; the
native dialogs take the answers scripted on the runner's command line.
"""

import os
import pwd
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from fixtures import owned_folder  # noqa: E402
from runner import Runner, check, connect, load_env  # noqa: E402

PREVIEW_LIMIT = 2 * 1024 * 1024



def listing(r, sid, env):
    files = env["SSHD_FILES"]
    result = r.ok("file_list", {"id": sid, "path": files + "/mixed"})
    names = [e["name"] for e in result["entries"]]
    check(names == ["Alpha", "z", " lead", "...", ".hidden", "a", "B", "C", "link-to-z", "p", "s", "ss", "ß",
                    "ΟΔΟΣ", "οδοσ"], f"mixed order: {names}")
    check(result["truncated"] is False, "mixed is not truncated")
    a = next(e for e in result["entries"] if e["name"] == "a")
    check(list(a) == ["name", "size", "directory", "symlink", "modified", "permissions"], f"entry keys: {a}")
    check(a["size"] == 12 and a["permissions"] & 0o170000 == 0o100000 and not a["directory"], f"a: {a}")
    link = next(e for e in result["entries"] if e["name"] == "link-to-z")
    check(link["symlink"] and not link["directory"], f"link: {link}")
    check(r.ok("file_list", {"id": sid, "path": files + "/empty"}) == {"entries": [], "truncated": False}, "empty")
    big = r.ok("file_list", {"id": sid, "path": files + "/2001"})
    check(len(big["entries"]) == 2000 and big["truncated"], "2001 entries are truncated at 2000")
    # The status code's text, a colon, a blank and the server's message, which OpenSSH fills with the same text.
    missing = r.err("file_list", {"id": sid, "path": files + "/missing"})
    check(missing == "No such file: No such file", f"missing: {missing!r}")
    check(r.err("file_list", {"id": sid, "path": ""}) == "Invalid remote path", "empty path")
    check(r.err("file_list", {"id": "nope", "path": "/"}) == "Session not found", "unknown tab")

    canonical = os.path.realpath(files)
    check(r.ok("file_realpath", {"id": sid, "path": files + "/link-to-mixed"}) == canonical + "/mixed",
          "realpath follows the link")
    check(r.err("file_realpath", {"id": sid, "path": files + "/regular.txt"}) == "Remote path is not a directory",
          "realpath of a file")


def resolved_folders(r, sid, work, user):
    """A link whose folder's name holds a line feed, an escape or a bidi override resolves to a path the
    files panel would show as another one: refused. A plain one resolves."""
    entry = pwd.getpwnam(user)
    for name, refused in (("plain", False), ("line\nfeed", True), ("esc\x1b[31mred", True),
                          ("bidi\u202eevil", True), ("zero\u200bwidth", True)):
        folder = os.path.join(work, name)
        os.mkdir(folder)
        os.chown(folder, entry.pw_uid, entry.pw_gid)
        link = os.path.join(work, "link-to-" + name.encode("unicode_escape").decode())
        os.symlink(folder, link)
        os.lchown(link, entry.pw_uid, entry.pw_gid)
        if refused:
            check(r.err("file_realpath", {"id": sid, "path": link}) ==
                  "Server returned a folder path with control or format characters", f"link to {name!r}")
        else:
            check(r.ok("file_realpath", {"id": sid, "path": link}) == os.path.realpath(folder), "plain link")


def text_files(r, sid, work, user):
    path = os.path.join(work, "notes.txt")
    with open(path, "w") as f:
        f.write("first line\n")
    entry = pwd.getpwnam(user)
    os.chown(path, entry.pw_uid, entry.pw_gid)
    os.chmod(path, 0o640)
    read = r.ok("file_read_text", {"id": sid, "path": path})
    check(read["path"] == path and read["text"] == "first line\n" and len(read["revision"]) == 64, f"read {read}")
    saved = r.ok("file_save_text", {"id": sid, "path": path, "text": "second\n", "revision": read["revision"]})
    check(saved["text"] == "second\n" and saved["revision"] != read["revision"], f"saved {saved}")
    check(open(path).read() == "second\n", "saved content on disk")
    check(os.stat(path).st_mode & 0o7777 == 0o640, "mode kept")
    check(r.ok("file_read_text", {"id": sid, "path": path})["revision"] == saved["revision"], "same revision")
    stale = r.err("file_save_text", {"id": sid, "path": path, "text": "third\n", "revision": read["revision"]})
    check(stale == "Save conflict: remote file changed; reload before saving", f"stale: {stale}")
    check(open(path).read() == "second\n", "a refused save changes nothing")
    check(not [n for n in os.listdir(work) if n.startswith(".ssh-client-edit-")], "no staging file left")


def management(r, sid, work):
    new = os.path.join(work, "new.txt")
    check(r.ok("file_create", {"id": sid, "path": new}) is None and os.path.getsize(new) == 0, "create")
    check(r.err("file_create", {"id": sid, "path": new}) != "", "create refuses an existing file")
    sub = os.path.join(work, "sub")
    r.ok("file_mkdir", {"id": sid, "path": sub})
    check(os.path.isdir(sub), "mkdir")
    moved = os.path.join(sub, "moved.txt")
    r.ok("file_rename", {"id": sid, "from": new, "to": moved})
    check(os.path.exists(moved) and not os.path.exists(new), "rename")
    check(r.err("file_remove", {"id": sid, "path": sub, "directory": True}).startswith("Failure"),
          "a non-empty directory stays")
    r.ok("file_remove", {"id": sid, "path": moved, "directory": False})
    r.ok("file_remove", {"id": sid, "path": sub, "directory": True})
    check(not os.path.exists(sub), "remove")
    for place in ("/", ".", ".."):
        check(r.err("file_remove", {"id": sid, "path": place, "directory": False}) ==
              "Refusing root/current directory removal", f"remove {place}")


def transfers(r, sid, work, local_dir, download_target, upload_source):
    data = bytes(range(256)) * 64
    path = os.path.join(work, "blob.bin")
    with open(path, "wb") as f:
        f.write(data)
    reply = r.call("file_download", {"id": sid, "path": path})
    check(reply == {"bytes": data.hex()}, "download replies the raw bytes")

    exact = os.path.join(work, "exact.bin")
    check(r.ok("file_upload", {"id": sid, "path": exact, "bytes": [7] * PREVIEW_LIMIT}) is None, "2 MiB upload")
    check(os.path.getsize(exact) == PREVIEW_LIMIT, "2 MiB arrived")
    for tab in (sid, "nope"):
        check(r.err("file_upload", {"id": tab, "path": os.path.join(work, "over.bin"),
                                    "bytes": [7] * (PREVIEW_LIMIT + 1)}) == "Preview uploads are limited to 2 MiB",
              f"one byte over, tab {tab}")
    check(not os.path.exists(os.path.join(work, "over.bin")), "nothing uploaded over the limit")

    copy = os.path.join(work, "copy.bin")
    r.ok("file_duplicate", {"id": sid, "from": path, "to": copy})
    check(open(copy, "rb").read() == data, "duplicate")
    check(r.err("file_duplicate", {"id": sid, "from": path, "to": exact}) != "", "duplicate onto an existing file")
    check(os.path.getsize(exact) == PREVIEW_LIMIT, "existing target untouched")

    # Dialog answers, in order: cancel, then the download target, then the upload source.
    check(r.ok("file_download_save", {"id": sid, "path": path}) is None, "cancelled save dialog")
    check(not os.path.exists(download_target), "nothing written on cancel")
    check(r.err("file_download_save", {"id": sid, "path": work + "/"}) == "Choose a valid remote file name",
          "no name, no dialog")
    summary = r.ok("file_download_save", {"id": sid, "path": path})
    check(summary == {"name": "blob.bin", "path": path, "bytes": len(data)}, f"download summary {summary}")
    check(open(download_target, "rb").read() == data, "downloaded file")
    summary = r.ok("file_upload_pick", {"id": sid, "path": work + "/"})
    remote = os.path.join(work, os.path.basename(upload_source))
    check(summary == {"name": os.path.basename(upload_source), "path": remote, "bytes": 5}, f"upload {summary}")
    check(open(remote, "rb").read() == b"hello", "uploaded file")
    check(r.ok("file_upload_pick", {"id": sid, "path": work}) is None, "dialogs used up: cancelled")
    check(r.err("file_download_save", {"id": "nope", "path": path}) == "Session not found", "unknown tab")


def closed_session(r, env, work):
    sid = connect(r, env, env["SSHD_USER"], env["SSHD_PASSWORD"])
    r.ok("session_close", {"id": sid})
    check(r.err("file_list", {"id": sid, "path": work}) == "Session not found", "closed tab")


def administrator(r, env, work):
    sid = connect(r, env, env["SSHD_SUDO_USER"], env["SSHD_SUDO_PASSWORD"])
    work = os.path.join(work, "admin")
    os.mkdir(work)
    os.chmod(work, 0o755)
    path = os.path.join(work, "root-owned.conf")
    with open(path, "w") as f:
        f.write("key=1\n")
    os.chmod(path, 0o644)
    read = r.ok("file_read_text", {"id": sid, "path": path})
    check(r.err("file_save_text", {"id": sid, "path": path, "text": "key=2\n", "revision": read["revision"]}) != "",
          "the SSH user may not write it")
    short_revision = {"id": sid, "path": path, "text": "key=2\n", "revision": read["revision"][:63]}
    check(r.err("file_save_text_admin", short_revision) == "Invalid file revision", "63 digits")
    check(r.err("file_save_text_admin", dict(short_revision, id="nope")) == "Session not found", "unknown tab")
    # Without a password sudo runs non-interactively; null is the same as absent.
    no_password = {"id": sid, "path": path, "text": "key=2\n", "revision": read["revision"]}
    absent = r.err("file_save_text_admin", no_password)
    check(r.err("file_save_text_admin", dict(no_password, password=None)) == absent, "null password is absent")
    check(open(path).read() == "key=1\n", "a refused administrator save changes nothing")
    saved = r.ok("file_save_text_admin", {"id": sid, "path": path, "text": "key=2\n", "revision": read["revision"],
                                          "password": env["SSHD_SUDO_PASSWORD"]})
    check(saved["path"] == path and saved["text"] == "key=2\n" and len(saved["revision"]) == 64, f"admin {saved}")
    check(open(path).read() == "key=2\n" and os.stat(path).st_uid == 0, "saved as root, owner kept")
    again = r.ok("file_read_text", {"id": sid, "path": path})
    check(again["revision"] == saved["revision"], "read after the save yields the returned revision")
    r.ok("session_close", {"id": sid})


def main():
    runner_path = sys.argv[1]
    env = load_env()
    user = env["SSHD_USER"]
    work = owned_folder(pwd.getpwnam(user), "tolvane-files-")
    local_dir = tempfile.mkdtemp(prefix="tolvane-files-local-")
    root_dir = tempfile.mkdtemp(prefix="tolvane-files-root-")
    os.chmod(root_dir, 0o755)
    download_target = os.path.join(local_dir, "downloaded.bin")
    upload_source = os.path.join(local_dir, "a.txt")
    with open(upload_source, "wb") as f:
        f.write(b"hello")
    dialogs = ["--dialog-cancel", "--dialog-answer", download_target, "--dialog-answer", upload_source]
    try:
        with tempfile.TemporaryDirectory() as data_dir:
            r = Runner(runner_path, data_dir, dialogs)
            r.ok("vault_create", {"password": "correct horse battery"})
            sid = connect(r, env, user, env["SSHD_PASSWORD"])
            listing(r, sid, env)
            resolved_folders(r, sid, work, user)
            text_files(r, sid, work, user)
            management(r, sid, work)
            transfers(r, sid, work, local_dir, download_target, upload_source)
            r.ok("session_close", {"id": sid})
            closed_session(r, env, work)
            administrator(r, env, root_dir)
            r.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(local_dir, ignore_errors=True)
        shutil.rmtree(root_dir, ignore_errors=True)
    print("file commands through the command runner: ok")


if __name__ == "__main__":
    main()
