"""What every Python test shares about the fixtures of tests/harness: their settings files, the sync
service double's control routes, and folders owned by the sshd fixture's user."""

import json
import os
import ssl
import tempfile
import urllib.request

# ctest's SKIP_RETURN_CODE for the runs that need a fixture they did not find.
SKIP = 77


def read_fixture(name):
    """A fixture's settings from $TOLVANE_FIXTURES/`name` (its start.sh writes KEY=VALUE lines), or None."""
    base = os.environ.get("TOLVANE_FIXTURES")
    path = os.path.join(base, name) if base else None
    if not path or not os.path.isfile(path):
        return None
    with open(path) as f:
        return dict(line.rstrip("\n").partition("=")[::2] for line in f if "=" in line)


class SyncDouble:
    """The sync service double's control routes, reached directly (the client can never call them)."""

    def __init__(self, env):
        self.url = env["SYNC_SERVICE_URL"]
        self.ca_pem_path = os.path.join(env["SYNC_SERVICE_CA_DIR"], "ca.pem")
        context = ssl.create_default_context(cafile=self.ca_pem_path)
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                  urllib.request.HTTPSHandler(context=context))

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with self.opener.open(urllib.request.Request(self.url + path, data=data), timeout=10) as reply:
            text = reply.read()
        return json.loads(text) if text else None

    def log(self, path, method):
        return [e for e in self.control("/__test/log") if e["path"] == path and e["method"] == method]


def owned_folder(user, prefix, in_home=False):
    """A fresh folder owned by `user` (a pwd entry), in their home or under the temporary directory; the
    caller removes it."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=user.pw_dir if in_home else None)
    os.chown(folder, user.pw_uid, user.pw_gid)
    return folder


def write_owned(user, path, text):
    """Writes `text` (UTF-8) to `path` as a file owned by `user`."""
    with open(path, "wb") as f:
        f.write(text.encode())
    os.chown(path, user.pw_uid, user.pw_gid)
