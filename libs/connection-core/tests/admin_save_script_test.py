"""The administrator save script's own checks, run against files in a temporary directory.

Usage: python3 admin_save_script_test.py PATH/TO/save_script.py
The save itself needs no root (the files belong to the user running the test); the capability refusal and
the whole exchange through main() run only as root.
"""
import importlib.util
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "src", "admin_save", "save_script.py")
spec = importlib.util.spec_from_file_location("save_script", SCRIPT)
script = importlib.util.module_from_spec(spec)
spec.loader.exec_module(script)

GENERIC = script.GENERIC


def request(path, text, revision):
    return (json.dumps({"path": path, "text": text, "revision": revision}) + "\n").encode()


class Fake:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class RevisionTest(unittest.TestCase):
    # The same vectors as the C++ TextRevision.GoldenVectors test.
    def test_golden_vectors(self):
        status = Fake(st_size=5, st_uid=0, st_gid=0, st_mode=33188, st_mtime_ns=7_999_999_999)
        self.assertEqual(script.revision_of("/etc/x.txt", b"hello", status),
                         "b342615e37b871301603d3e87ae5ed335aa0856275d61192fe795c0f15be7423")
        status = Fake(st_size=0, st_uid=1000, st_gid=1000, st_mode=33152, st_mtime_ns=1_700_000_000_500_000_000)
        self.assertEqual(script.revision_of("/e", b"", status),
                         "26ae227339f7cca612d9be67a524186beddd8117beb26d704ab8a9d7ed83e02a")


class SaveTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="admin-save-"))
        self.path = os.path.join(self.dir, "target.txt")
        with open(self.path, "w") as f:
            f.write("old text\n")
        os.chmod(self.path, 0o640)
        os.setxattr(self.path, "user.k", b"v")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir], check=True)

    def current_revision(self, path=None):
        path = path or self.path
        with open(path, "rb") as f:
            content = f.read()
        return script.revision_of(path, content, os.lstat(path))

    def save(self, text="new text\n", revision=None, path=None):
        path = path or self.path
        return script.answer(request(path, text, revision or self.current_revision()))

    def leftovers(self):
        return [n for n in os.listdir(self.dir) if n.startswith(script.STAGE_PREFIX)]

    def assert_unchanged(self, content=b"old text\n"):
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(self.leftovers(), [])

    def test_save_keeps_mode_owner_and_attributes(self):
        before = os.stat(self.path)
        result = self.save()
        self.assertTrue(result["ok"], result)
        after = os.stat(self.path)
        self.assertEqual(stat.S_IMODE(after.st_mode), 0o640)
        self.assertEqual((after.st_uid, after.st_gid, after.st_nlink), (before.st_uid, before.st_gid, 1))
        self.assertNotEqual(after.st_ino, before.st_ino)
        self.assertEqual(os.getxattr(self.path, "user.k"), b"v")
        self.assertEqual(result["revision"], self.current_revision())
        self.assert_unchanged(b"new text\n")

    def test_uppercase_revision_of_the_same_file_is_a_conflict(self):
        result = self.save(revision=self.current_revision().upper())
        self.assertEqual(result["error"], "Save conflict: remote file changed; compare with server before saving")
        self.assert_unchanged()

    def test_file_changed_after_the_read_is_a_conflict(self):
        revision = self.current_revision()
        with open(self.path, "a") as f:
            f.write("more\n")
        result = self.save(revision=revision)
        self.assertEqual(result["error"], "Save conflict: remote file changed; compare with server before saving")
        self.assert_unchanged(b"old text\nmore\n")

    def test_refusals_leave_the_file_alone(self):
        link = os.path.join(self.dir, "link.txt")
        os.symlink(self.path, link)
        result = self.save(path=link, revision="0" * 64)
        self.assertEqual(result["error"], GENERIC)
        self.assertTrue(os.path.islink(link))

        second = os.path.join(self.dir, "second")
        os.link(self.path, second)
        result = self.save()
        self.assertEqual(result["error"], "Administrator save requires a regular file with one hard link")
        os.unlink(second)

        os.chmod(self.path, 0o4755)
        result = self.save()
        self.assertEqual(result["error"], "Set-user-ID and set-group-ID files cannot be saved as administrator")
        os.chmod(self.path, 0o2755)
        result = self.save()
        self.assertEqual(result["error"], "Set-user-ID and set-group-ID files cannot be saved as administrator")
        self.assert_unchanged()

    def test_directory_link_in_the_path_is_not_followed(self):
        os.mkdir(os.path.join(self.dir, "real"))
        inner = os.path.join(self.dir, "real", "f.txt")
        with open(inner, "w") as f:
            f.write("x")
        os.symlink("real", os.path.join(self.dir, "alias"))
        via_link = os.path.join(self.dir, "alias", "f.txt")
        result = script.answer(request(via_link, "y", self.current_revision(inner)))
        self.assertEqual(result["error"], GENERIC)
        with open(inner) as f:
            self.assertEqual(f.read(), "x")

    def test_binary_or_oversized_content(self):
        with open(self.path, "wb") as f:
            f.write(b"a\x0cb")
        self.assertEqual(self.save()["error"], "Binary text is not supported")
        with open(self.path, "wb") as f:
            f.write(b"\xff")
        self.assertEqual(self.save()["error"], GENERIC)
        with open(self.path, "wb") as f:
            f.write(b"a" * (script.MAX_TEXT + 1))
        self.assertEqual(self.save()["error"], "Text editor limit is 1 MiB")
        with open(self.path, "wb") as f:
            f.write(b"a" * script.MAX_TEXT)
        self.assertTrue(self.save(text="b" * script.MAX_TEXT)["ok"])
        self.assertEqual(self.leftovers(), [])

    def test_large_metadata_is_refused(self):
        # ext4 keeps at most a block of attributes per file, so the listing is enlarged here instead.
        real = script.all_xattrs
        script.all_xattrs = lambda fd: {"user.k": b"v", "user.big": b"x" * (script.MAX_TEXT - 13)}
        try:
            self.assertEqual(self.save()["error"], "File metadata is too large")
        finally:
            script.all_xattrs = real
        self.assert_unchanged()

    def test_failure_after_staging_removes_the_staging_directory(self):
        calls = []
        real = script.open_parent

        def second_walk_fails(parts):
            calls.append(parts)
            if len(calls) == 2:
                raise script.SaveError("Save conflict: parent directory moved or changed")
            return real(parts)

        script.open_parent = second_walk_fails
        try:
            result = self.save()
        finally:
            script.open_parent = real
        self.assertEqual(result["error"], "Save conflict: parent directory moved or changed")
        self.assert_unchanged()

    def test_failure_after_the_rename_is_uncertain(self):
        real = script.verify_replacement
        script.verify_replacement = lambda *args: script.fail("Replacement changed before verification")
        try:
            result = self.save()
        finally:
            script.verify_replacement = real
        self.assertEqual(result["error"], script.UNCERTAIN)
        self.assert_unchanged(b"new text\n")

    def test_request_checks(self):
        good = self.current_revision()
        cases = [
            (b'{"path":"/x","text":"","revision":"' + good.encode() + b'"}', "Invalid save payload"),
            (b" " * (script.MAX_REQUEST + 1) + b"\n", "Invalid save payload"),
            (b"not json\n", GENERIC),
            (b"[1,2,3]\n", "Invalid save request"),
            (json.dumps({"path": self.path, "text": "", "revision": good, "x": 1}).encode() + b"\n",
             "Invalid save request"),
            (b'{"path":"/a","path":"/b","text":"","revision":"' + good.encode() + b'"}\n', "Invalid save request"),
            (request(1, "", good), "Invalid file path"),
            (request("/a\0b", "", good), "Invalid file path"),
            (request("/" + "a" * 4096, "", good), "Invalid file path"),
            (request(self.path, "", good[:63]), "Invalid file revision"),
            (request(self.path, "", good[:63] + "g"), "Invalid file revision"),
            (request(self.path, 5, good), "Invalid text"),
            (request(self.path, "a\x00", good), "Binary text is not supported"),
            (request(self.path, "\x85", good), "Binary text is not supported"),
            (request(self.path, "a" * (script.MAX_TEXT + 1), good), "Text editor limit is 1 MiB"),
            (request("relative/x", "", good), "A canonical absolute file path is required"),
            (request(self.dir + "/../x", "", good), "A canonical absolute file path is required"),
            (request(self.dir + "//x", "", good), "A canonical absolute file path is required"),
            (request("/", "", good), "A canonical absolute file path is required"),
            (request(self.dir + "/missing", "", good), GENERIC),
        ]
        for line, expected in cases:
            with self.subTest(line=line[:60]):
                self.assertEqual(script.answer(line), {"ok": False, "error": expected})
        self.assert_unchanged()
        self.assertTrue(script.answer(request(self.path, "\t\r\n\xa0ok", good))["ok"])

    @unittest.skipUnless(os.geteuid() == 0, "setting a capability needs root")
    def test_capability_is_refused(self):
        os.setxattr(self.path, "security.capability", (0x02000000).to_bytes(4, "little") + bytes(16))
        self.assertEqual(self.save()["error"],
                         "Files with executable capabilities cannot be saved as administrator")
        self.assert_unchanged()


class MainTest(unittest.TestCase):
    def run_script(self, args, stdin=b""):
        with open(SCRIPT) as f:
            text = f.read()
        return subprocess.run([sys.executable, "-I", "-S", "-c", text] + args, input=stdin,
                              capture_output=True, timeout=30)

    def test_bad_marker_stops_before_the_ready_line(self):
        for marker in ["A" * 32, "a" * 31, "g" * 32]:
            done = self.run_script([marker])
            self.assertEqual((done.returncode, done.stdout), (1, b""))
            self.assertEqual(done.stderr, b"Invalid save channel\n")

    def test_exchange_lines(self):
        marker = "0123456789abcdef" * 2
        if os.geteuid() != 0:
            done = self.run_script([marker])
            self.assertEqual((done.returncode, done.stdout), (1, b""))
            self.assertEqual(done.stderr, b"Administrator save requires sudo to run as root\n")
            return
        done = self.run_script([marker], b"{}\n")
        lines = done.stdout.decode().splitlines()
        self.assertEqual(lines[0], "TOLVANE_READY_" + marker)
        self.assertEqual(lines[1], "TOLVANE_RESULT_" + marker + ' {"ok":false,"error":"Invalid save request"}')
        self.assertEqual(done.returncode, 1)


if __name__ == "__main__":
    unittest.main()
