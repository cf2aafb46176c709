"""The real application as the terminal benchmarks drive it: a test build (--automation) under
WebKitWebDriver with a fresh data folder, the page's text, waits, buttons and fields, and the gateway's
first vault. Each bench adds its own steps in a subclass.
"""

import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "apps", "client", "shell", "tests", "e2e"))
from webdriver import Driver, ELEMENT  # noqa: E402

PASSPHRASE = "correct horse battery staple"


class BenchApp:
    """The application with a fresh data folder (named from `prefix`), removed again by close()."""

    def __init__(self, binary, sshd, prefix, extra_args=()):
        self.sshd = sshd
        self.home = tempfile.mkdtemp(prefix=prefix)
        env = dict(os.environ, XDG_DATA_HOME=self.home, XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        self.d = Driver(binary, ["--automation", *extra_args], env=env)

    def close(self):
        self.d.quit()
        shutil.rmtree(self.home, ignore_errors=True)

    def text(self):
        return self.d.execute("return document.body ? document.body.innerText : ''")

    def wait(self, predicate, what, timeout=60):
        return self.d.wait_for(predicate, what, timeout)

    def press(self, text):
        xpath = f"//button[normalize-space(.)='{text}' or starts-with(normalize-space(.), '{text}')]"
        self.d.click(self.wait(lambda: self.d.xpath_all(xpath), f"button {text!r}")[0])

    def field(self, label):
        return self.d.execute(
            "for (const l of document.querySelectorAll('label')) if (l.textContent.trim().startsWith(arguments[0]))"
            " return l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector('input, textarea');",
            label)[ELEMENT]

    def create_vault(self):
        self.wait(lambda: "Create your private workspace" in self.text(), "the gateway")
        for label in ("Vault passphrase", "Repeat passphrase"):
            self.d.type(self.field(label), PASSPHRASE)
        self.press("Create encrypted vault")
        self.wait(lambda: "Keep your recovery key safe" in self.text(), "the recovery key")
        self.d.click(self.field("I have stored my recovery key safely."))
        self.press("Open workspace")
        self.wait(lambda: self.d.xpath_all("//button[starts-with(normalize-space(.), 'Lock vault')]"), "the workspace")
