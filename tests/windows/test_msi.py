"""The Windows Installer package, built by scripts/package msi and installed under Wine: its
tables, the executable's version resource, a silent install on PATH and in Apps and Features, a
major upgrade, the refusal of the same or an older version, and a removal that leaves nothing.

Run by the Windows leg of scripts/test, which sets EXPORT_ATTACHMENT_VERSION. Each test class
installs into a Wine prefix of its own, made for it."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VERSION = os.environ["EXPORT_ATTACHMENT_VERSION"]
NAME = "export-attachment"
PUBLISHER = "The export-attachment developers"
UPGRADE_CODE = "{6C1B2D5E-93A4-4F0B-8E57-2F3D1A9C4B71}"
FILES = ["export-attachment.exe", "SETTINGS.txt", "LICENSE.txt", "libpq.dll", "libssl-3-x64.dll",
         "libcrypto-3-x64.dll", "libintl-9.dll", "libiconv-2.dll", "libwinpthread-1.dll"]
ENV_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
FOLDER = "C:\\Program Files\\export-attachment\\"


def older(version):
    """A version below `version`: one less in its last part that is above zero."""
    parts = [int(p) for p in version.split(".")]
    for i in reversed(range(len(parts))):
        if parts[i] > 0:
            parts[i] -= 1
            return ".".join(map(str, parts))
    raise ValueError("no version below " + version)


def build_msi(into, version=None):
    """Builds the package with scripts/package msi (saying `version`), and copies it `into`."""
    env = dict(os.environ)
    if version:
        env["EXPORT_ATTACHMENT_MSI_VERSION"] = version
    out = subprocess.run([os.path.join(ROOT, "scripts", "package"), "msi"], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
    path = os.path.join(into, "%s-%d.msi" % (version or VERSION, len(os.listdir(into))))
    shutil.copy(out, path)
    return path


def msi_table(msi, table):
    """The rows of `table` as lists of columns (the three header lines left out)."""
    out = subprocess.run(["msiinfo", "export", msi, table], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    return [line.rstrip("\r").split("\t") for line in out.splitlines()[3:]]


class WinePrefix:
    """A Wine prefix of its own, with its wineserver stopped at the end."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="msi-prefix-")
        self.env = dict(os.environ, WINEPREFIX=self.dir, WINEDEBUG="-all")
        self.run(["wineboot.exe", "--init"])

    def run(self, args, check=False, cwd=None):
        return subprocess.run(["wine"] + args, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=cwd,
                              check=check)

    def msiexec(self, *args):
        """msiexec with `args`, silent, with a log; returns (exit status, log text)."""
        log = os.path.join(self.dir, "msiexec.log")
        if os.path.exists(log):
            os.remove(log)
        rc = self.run(["msiexec"] + list(args) + ["/qn", "/l*v", unix_to_wine(log)]).returncode
        text = ""
        if os.path.exists(log):
            with open(log, "rb") as f:
                raw = f.read()
            text = raw.decode("utf-16" if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else "latin-1")
        return rc, text

    def reg(self, key, value=None):
        """What `reg query` says of `key` (or of its `value`), as text."""
        args = ["reg", "query", key] + (["/v", value] if value else ["/s"])
        return self.run(args).stdout.decode("latin-1").replace("\r", "")

    def path_entries(self):
        for line in self.reg(ENV_KEY, "PATH").splitlines():
            if "REG_" in line:
                return line.split("REG_EXPAND_SZ")[-1].split("REG_SZ")[-1].strip().split(";")
        return []

    def products(self):
        """The Apps and Features entries of this product: {version: entry text}."""
        found = {}
        for block in self.reg(UNINSTALL_KEY).split("\n\n"):
            if "DisplayName    REG_SZ    %s\n" % NAME in block + "\n":
                version = [l.split()[-1] for l in block.splitlines() if "DisplayVersion" in l]
                found[version[0] if version else ""] = block
        return found

    def installed(self):
        return os.path.join(self.dir, "drive_c", "Program Files", NAME)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def unix_to_wine(path):
    return "Z:" + path.replace("/", "\\")


class PackageTest(unittest.TestCase):
    """What the package holds, read with msitools and icoutils."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="msi-")
        cls.msi = build_msi(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_name_and_tables(self):
        built = os.path.join(ROOT, "build-windows", "%s-%s-x64.msi" % (NAME, VERSION))
        self.assertTrue(os.path.exists(built), built)
        tables = subprocess.run(["msiinfo", "tables", self.msi], check=True,
                                stdout=subprocess.PIPE, text=True).stdout.split()
        for t in ["Property", "Directory", "Component", "Feature", "FeatureComponents", "File",
                  "Media", "Upgrade", "LaunchCondition", "Environment", "InstallExecuteSequence"]:
            self.assertIn(t, tables)
        props = dict(r[:2] for r in msi_table(self.msi, "Property"))
        self.assertEqual(props["ProductName"], NAME)
        self.assertEqual(props["ProductVersion"], VERSION)
        self.assertEqual(props["Manufacturer"], PUBLISHER)
        self.assertEqual(props["UpgradeCode"], UPGRADE_CODE)
        self.assertEqual(props["ALLUSERS"], "1")  # per machine
        self.assertTrue(props["ARPHELPLINK"].startswith("https://"))
        summary = subprocess.run(["msiinfo", "suminfo", self.msi], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
        self.assertIn("Template: x64;1033", summary)

    def test_tables_hold_together(self):
        # What msitools can check: every row refers to rows that exist.
        dirs = {r[0]: r for r in msi_table(self.msi, "Directory")}
        comps = {r[0]: r for r in msi_table(self.msi, "Component")}
        files = msi_table(self.msi, "File")
        self.assertEqual(sorted(f[2] for f in files), sorted(FILES))
        for f in files:
            self.assertIn(f[1], comps)
        for c in comps.values():
            self.assertIn(c[2], dirs)
            self.assertEqual(int(c[3]) & 256, 256, "a 64-bit component")
        chain, d = [], "INSTALLDIR"
        while d:
            chain.append(d)
            d = dirs[d][1]
        self.assertEqual(chain, ["INSTALLDIR", "ProgramFiles64Folder", "TARGETDIR"])
        self.assertEqual(dirs["INSTALLDIR"][2], NAME)
        features = {r[1] for r in msi_table(self.msi, "FeatureComponents")}
        self.assertEqual(features, set(comps))
        env = msi_table(self.msi, "Environment")
        self.assertEqual(env, [["SystemPath", "=-*PATH", "[~];[INSTALLDIR]", "Program"]])
        sequence = {r[0]: int(r[2]) for r in msi_table(self.msi, "InstallExecuteSequence")}
        self.assertLess(sequence["RemoveEnvironmentStrings"], sequence["InstallFiles"])
        self.assertLess(sequence["InstallFiles"], sequence["WriteEnvironmentStrings"])
        self.assertLess(sequence["FindRelatedProducts"], sequence["RemoveExistingProducts"])
        upgrade = {r[6]: r for r in msi_table(self.msi, "Upgrade")}
        self.assertEqual(upgrade["WIX_UPGRADE_DETECTED"][2], VERSION)  # below this one
        self.assertEqual(upgrade["WIX_DOWNGRADE_DETECTED"][1], VERSION)
        self.assertEqual(int(upgrade["WIX_DOWNGRADE_DETECTED"][4]) & 256, 256, "this one included")
        conditions = dict(msi_table(self.msi, "LaunchCondition"))
        self.assertIn("the same or a newer version is installed already",
                      conditions["NOT WIX_DOWNGRADE_DETECTED"])

    def test_version_resource(self):
        exe = os.path.join(ROOT, "build-windows", NAME + ".exe")
        raw = subprocess.run(["wrestool", "-x", "--raw", "-t16", exe], check=True,
                             stdout=subprocess.PIPE).stdout
        text = raw.decode("utf-16-le", errors="replace")
        for key, value in [("FileVersion", VERSION), ("ProductVersion", VERSION),
                           ("ProductName", NAME), ("CompanyName", PUBLISHER),
                           ("FileDescription", "write the attachments")]:
            at = text.find(key)
            self.assertGreaterEqual(at, 0, key)
            self.assertIn(value, text[at:at + 200], key)


class InstallTest(unittest.TestCase):
    """A silent install, a run through PATH, an upgrade, refusals and a removal, under Wine."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="msi-")
        cls.msi = build_msi(cls.work)
        cls.old = build_msi(cls.work, older(VERSION))
        cls.again = build_msi(cls.work)  # the same version, another product code

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.wine = WinePrefix()
        self.addCleanup(self.wine.close)

    def assertNothingLeft(self):
        self.assertFalse(os.path.exists(self.wine.installed()))
        self.assertNotIn(FOLDER, self.wine.path_entries())
        self.assertNotIn(FOLDER.rstrip("\\"), self.wine.path_entries())
        self.assertEqual(self.wine.products(), {})

    def test_install_run_through_path_and_remove(self):
        rc, log = self.wine.msiexec("/i", unix_to_wine(self.msi))
        self.assertEqual(rc, 0, log[-3000:])
        self.assertEqual(sorted(os.listdir(self.wine.installed())), sorted(FILES))
        with open(os.path.join(self.wine.installed(), NAME + ".exe"), "rb") as f:
            with open(os.path.join(ROOT, "build-windows", NAME + ".exe"), "rb") as g:
                self.assertEqual(f.read(), g.read())
        self.assertEqual(self.wine.path_entries().count(FOLDER), 1)
        # A new console finds the tool through PATH, from a folder of its own.
        out = self.wine.run(["cmd", "/c", NAME, "--version"], cwd=self.work)
        self.assertEqual(out.stdout.decode().strip(), "%s %s" % (NAME, VERSION))
        entry = self.wine.products()
        self.assertEqual(list(entry), [VERSION])
        for value in ["Publisher    REG_SZ    " + PUBLISHER, "HelpLink    REG_SZ    https://"]:
            self.assertIn(value, entry[VERSION])
        rc, log = self.wine.msiexec("/x", unix_to_wine(self.msi))
        self.assertEqual(rc, 0, log[-3000:])
        self.assertNothingLeft()

    def test_newer_replaces_older_in_place(self):
        rc, log = self.wine.msiexec("/i", unix_to_wine(self.old))
        self.assertEqual(rc, 0, log[-3000:])
        self.assertEqual(list(self.wine.products()), [older(VERSION)])
        rc, log = self.wine.msiexec("/i", unix_to_wine(self.msi))
        self.assertEqual(rc, 0, log[-3000:])
        self.assertEqual(list(self.wine.products()), [VERSION])  # one entry, the new one
        self.assertEqual(self.wine.path_entries().count(FOLDER), 1)
        self.assertEqual(sorted(os.listdir(self.wine.installed())), sorted(FILES))
        rc, log = self.wine.msiexec("/x", unix_to_wine(self.msi))
        self.assertEqual(rc, 0, log[-3000:])
        self.assertNothingLeft()

    def test_same_or_older_version_is_refused(self):
        rc, log = self.wine.msiexec("/i", unix_to_wine(self.msi))
        self.assertEqual(rc, 0, log[-3000:])
        for package, version in [(self.old, older(VERSION)), (self.again, VERSION)]:
            rc, log = self.wine.msiexec("/i", unix_to_wine(package))
            self.assertNotEqual(rc, 0, "%s installed over %s" % (version, VERSION))
            # Stopped by its launch condition. (Wine's msiexec leaves the condition's message out
            # of the log of a silent install; the table holds it, see PackageTest.)
            self.assertIn("WIX_DOWNGRADE_DETECTED = {", log)
            self.assertNotIn("InstallFiles", log)
            self.assertEqual(list(self.wine.products()), [VERSION])
        rc, log = self.wine.msiexec("/x", unix_to_wine(self.msi))
        self.assertEqual(rc, 0, log[-3000:])
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
