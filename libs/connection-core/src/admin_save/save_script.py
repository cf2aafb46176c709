import hashlib
import json
import os
import re
import stat
import sys

# Runs as root through sudo, started as: python3 -I -S -c <this text> <marker>. It travels inside a
# single-quoted shell word, so it must never contain a single quote. It replaces one file only when that
# file is still exactly the one the editor read, and keeps its owner, group, mode and extended attributes.

MAX_TEXT = 1024 * 1024
MAX_REQUEST = 4 * MAX_TEXT
MAX_PATH = 4096
STAGE_PREFIX = ".tolvane-admin-edit-"
UNCERTAIN = "Save outcome is uncertain; compare with server before retrying"
GENERIC = "Administrator save failed before replacement; check file access and metadata support"
FORBIDDEN = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]")
DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class SaveError(Exception):
    """A failure with a sentence meant for the user."""


def fail(sentence):
    raise SaveError(sentence)


def is_hex(text, length, upper_allowed):
    digits = "0123456789abcdefABCDEF" if upper_allowed else "0123456789abcdef"
    return isinstance(text, str) and len(text) == length and all(c in digits for c in text)


def check_text(text):
    if len(text.encode("utf-8")) > MAX_TEXT:
        fail("Text editor limit is 1 MiB")
    if FORBIDDEN.search(text):
        fail("Binary text is not supported")


def revision_of(path, content, status):
    encoded = path.encode("utf-8")
    summary = "Some(%d):Some(%d):Some(%d):Some(%d):Some(%d)" % (
        status.st_size, status.st_uid, status.st_gid, status.st_mode, status.st_mtime_ns // 1000000000)
    digest = hashlib.sha256(len(encoded).to_bytes(8, "big"))
    digest.update(encoded)
    digest.update(content)
    digest.update(summary.encode("ascii"))
    return digest.hexdigest()


def signature(status):
    return (status.st_dev, status.st_ino, status.st_size, status.st_uid, status.st_gid, status.st_mode,
            status.st_nlink, status.st_mtime_ns, status.st_ctime_ns)


def read_from_start(fd):
    data = bytearray()
    while len(data) <= MAX_TEXT:
        chunk = os.pread(fd, MAX_TEXT + 1 - len(data), len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def all_xattrs(fd):
    return {name: os.getxattr(fd, name) for name in os.listxattr(fd)}


def parse_request(line):
    if len(line) > MAX_REQUEST or not line.endswith(b"\n"):
        fail("Invalid save payload")

    def unique_keys(pairs):
        keys = [key for key, _ in pairs]
        if len(set(keys)) != len(keys):
            fail("Invalid save request")
        return dict(pairs)

    request = json.loads(line.decode("utf-8"), object_pairs_hook=unique_keys)
    if not isinstance(request, dict) or set(request) != {"path", "text", "revision"}:
        fail("Invalid save request")
    path, text, revision = request["path"], request["text"], request["revision"]
    if not isinstance(path, str) or "\0" in path or len(path.encode("utf-8")) > MAX_PATH:
        fail("Invalid file path")
    if not is_hex(revision, 64, True):
        fail("Invalid file revision")
    if not isinstance(text, str):
        fail("Invalid text")
    check_text(text)
    return path, text, revision


def path_parts(path):
    parts = path[1:].split("/")
    if not path.startswith("/") or any(part in ("", ".", "..") for part in parts):
        fail("A canonical absolute file path is required")
    return parts


def open_parent(parts):
    """Opens each directory of the path in turn without following links; the file name is left."""
    fd = os.open("/", DIR_FLAGS)
    try:
        for name in parts[:-1]:
            inner = os.open(name, DIR_FLAGS, dir_fd=fd)
            os.close(fd)
            fd = inner
    except BaseException:
        os.close(fd)
        raise
    return fd


class Snapshot:
    def __init__(self, status, content, xattrs):
        self.status = status
        self.content = content
        self.xattrs = xattrs


def take_snapshot(parent, name):
    fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent)
    try:
        before = os.fstat(fd)
        if not stat.S_ISREG(before.st_mode) or before.st_nlink != 1:
            fail("Administrator save requires a regular file with one hard link")
        if before.st_mode & (stat.S_ISUID | stat.S_ISGID):
            fail("Set-user-ID and set-group-ID files cannot be saved as administrator")
        if before.st_size > MAX_TEXT:
            fail("Text editor limit is 1 MiB")
        content = read_from_start(fd)
        if len(content) > MAX_TEXT:
            fail("Text editor limit is 1 MiB")
        check_text(content.decode("utf-8"))
        xattrs = all_xattrs(fd)
        if sum(len(os.fsencode(key)) + len(value) for key, value in xattrs.items()) > MAX_TEXT:
            fail("File metadata is too large")
        if "security.capability" in xattrs:
            fail("Files with executable capabilities cannot be saved as administrator")
        after = os.fstat(fd)
        named = os.stat(name, dir_fd=parent, follow_symlinks=False)
        if not signature(before) == signature(after) == signature(named):
            fail("Save conflict: file changed while reading")
        return Snapshot(after, content, xattrs)
    finally:
        os.close(fd)


def same_owner_and_mode(status, snapshot):
    return (status.st_uid == snapshot.status.st_uid and status.st_gid == snapshot.status.st_gid
            and stat.S_IMODE(status.st_mode) == stat.S_IMODE(snapshot.status.st_mode))


def write_all(fd, data):
    done = 0
    while done < len(data):
        done += os.write(fd, data[done:])


class Staging:
    """The private directory beside the target and the replacement file in it; removes what it made."""

    def __init__(self, parent):
        self.parent = parent
        self.name = STAGE_PREFIX + os.urandom(16).hex()
        self.fd = None
        self.identity = None
        self.file_fd = None
        self.file_identity = None
        self.renamed = False
        self.made = False

    def create(self):
        os.mkdir(self.name, 0o700, dir_fd=self.parent)
        self.made = True
        self.fd = os.open(self.name, DIR_FLAGS, dir_fd=self.parent)
        status = os.fstat(self.fd)
        self.identity = (status.st_dev, status.st_ino)
        if status.st_uid != os.geteuid() or stat.S_IMODE(status.st_mode) != 0o700:
            fail("Private save staging directory changed")
        flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        self.file_fd = os.open("replacement", flags, 0o600, dir_fd=self.fd)
        status = os.fstat(self.file_fd)
        self.file_identity = (status.st_dev, status.st_ino)

    def clean_up(self):
        if self.file_fd is not None:
            if not self.renamed:
                try:
                    status = os.stat("replacement", dir_fd=self.fd, follow_symlinks=False)
                    if (status.st_dev, status.st_ino) == self.file_identity:
                        os.unlink("replacement", dir_fd=self.fd)
                except OSError:
                    pass
            os.close(self.file_fd)
        if self.fd is not None:
            try:
                status = os.stat(self.name, dir_fd=self.parent, follow_symlinks=False)
                if (status.st_dev, status.st_ino) == self.identity and status.st_uid == os.geteuid():
                    os.rmdir(self.name, dir_fd=self.parent)
            except OSError:
                pass
            os.close(self.fd)
        elif self.made:
            try:
                status = os.stat(self.name, dir_fd=self.parent, follow_symlinks=False)
                if stat.S_ISDIR(status.st_mode) and status.st_uid == os.geteuid():
                    os.rmdir(self.name, dir_fd=self.parent)
            except OSError:
                pass


def stage(staging, snapshot, data):
    fd = staging.file_fd
    write_all(fd, data)
    status = os.fstat(fd)
    if status.st_uid != snapshot.status.st_uid or status.st_gid != snapshot.status.st_gid:
        os.fchown(fd, snapshot.status.st_uid, snapshot.status.st_gid)
    os.fchmod(fd, stat.S_IMODE(snapshot.status.st_mode))
    for name in os.listxattr(fd):
        if name not in snapshot.xattrs:
            os.removexattr(fd, name)
    for name, value in snapshot.xattrs.items():
        os.setxattr(fd, name, value)
    if not same_owner_and_mode(os.fstat(fd), snapshot) or all_xattrs(fd) != snapshot.xattrs:
        fail("Cannot preserve the file ownership, permissions or extended metadata")
    os.fsync(fd)
    if read_from_start(fd) != data:
        fail("Staged save verification failed")


def verify_replacement(staging, parent, name, snapshot, data):
    fd = staging.file_fd
    before = os.fstat(fd)
    if read_from_start(fd) != data:
        fail("Replacement bytes changed before verification")
    xattrs = all_xattrs(fd)
    after = os.fstat(fd)
    named = os.stat(name, dir_fd=parent, follow_symlinks=False)
    if not signature(before) == signature(after) == signature(named):
        fail("Replacement changed before verification")
    if not same_owner_and_mode(after, snapshot) or after.st_nlink != 1 or xattrs != snapshot.xattrs:
        fail("Replacement metadata changed before verification")
    return after


def save(path, text, revision):
    parts = path_parts(path)
    name = parts[-1]
    data = text.encode("utf-8")
    parent = open_parent(parts)
    staging = Staging(parent)
    try:
        parent_status = os.fstat(parent)
        snapshot = take_snapshot(parent, name)
        if revision_of(path, snapshot.content, snapshot.status) != revision:
            fail("Save conflict: remote file changed; compare with server before saving")
        staging.create()
        stage(staging, snapshot, data)
        again = take_snapshot(parent, name)
        if (signature(again.status) != signature(snapshot.status) or again.content != snapshot.content
                or again.xattrs != snapshot.xattrs):
            fail("Save conflict: remote file changed while preparing the save")
        walked = open_parent(parts)
        try:
            walked_status = os.fstat(walked)
        finally:
            os.close(walked)
        if (walked_status.st_dev, walked_status.st_ino) != (parent_status.st_dev, parent_status.st_ino):
            fail("Save conflict: parent directory moved or changed")
        # Atomic, but not conditional: a change made between the checks above and here cannot be excluded.
        os.rename("replacement", name, src_dir_fd=staging.fd, dst_dir_fd=parent)
        staging.renamed = True
        try:
            os.fsync(parent)
            final = verify_replacement(staging, parent, name, snapshot, data)
            return revision_of(path, data, final)
        except Exception:
            raise SaveError(UNCERTAIN)
    finally:
        staging.clean_up()
        os.close(parent)


def answer(line):
    try:
        path, text, revision = parse_request(line)
        return {"ok": True, "revision": save(path, text, revision)}
    except SaveError as error:
        return {"ok": False, "error": str(error)}
    except Exception:
        return {"ok": False, "error": GENERIC}


def main():
    marker = sys.argv[1] if len(sys.argv) == 2 else ""
    if not is_hex(marker, 32, False):
        sys.stderr.write("Invalid save channel\n")
        sys.exit(1)
    if os.geteuid() != 0:
        sys.stderr.write("Administrator save requires sudo to run as root\n")
        sys.exit(1)
    sys.stdout.write("TOLVANE_READY_" + marker + "\n")
    sys.stdout.flush()
    result = answer(sys.stdin.buffer.readline(MAX_REQUEST + 1))
    sys.stdout.write("TOLVANE_RESULT_" + marker + " " + json.dumps(result, separators=(",", ":")) + "\n")
    sys.stdout.flush()
    sys.exit(0 if result["ok"] else 1)


if __name__ == "__main__":
    main()
