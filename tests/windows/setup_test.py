#!/usr/bin/env python3
"""The Windows setup under Wine, end to end: made by scripts/package windows
from the demo application and the Windows doubles of PHP and MariaDB, signed
with a throwaway certificate; a silent install (files, shortcuts, the
Uninstall key), the installed program up and running, an upgrade while it
runs (stopped, backed up, code replaced, the shop's data kept) with the
optional step "Allow other tills on this network" chosen (/ALLOWOTHERTILLS:
the firewall rules added through a netsh double), an older setup refused,
an uninstall that keeps the data (and removes the rules) and one that
removes it.

    setup_test.py SOURCE_DIR PROGRAM_DIR TOOL_DOUBLE

Runs in the Wine prefix and X display scripts/test-windows gives its tests
(WINEPREFIX, DISPLAY). Exit 77: skipped (makensis, osslsigncode or openssl
missing).
"""
import os, re, shutil, struct, subprocess, sys, tempfile, time

NAME = "KV Setup Test"
REG_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + NAME


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok: " + what)


def wine(args, timeout=300, env=None):
    r = subprocess.run(["wine"] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       errors="replace", timeout=timeout, env=env)
    return r.returncode, r.stdout


def reg_values():
    code, out = wine(["reg", "query", REG_KEY])
    if code != 0:
        return None
    values = {}
    for line in out.splitlines():
        m = re.match(r"\s+(\S+)\s+REG_\w+\s+(.*)$", line)
        if m:
            values[m.group(1)] = m.group(2).strip()
    return values


def unix_path(prefix, windows_path):
    """C:\\x\\y in the prefix as a path of this system."""
    drive, rest = windows_path[0].lower(), windows_path[3:]
    return os.path.join(prefix, "drive_%s" % drive, *rest.split("\\"))


def shell_folder(prefix, name):
    code, out = wine(["reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders",
                      "/v", name])
    m = re.search(r"REG_SZ\s+(.*)$", out, re.M)
    if not m:
        raise Failure("no shell folder %s: %s" % (name, out))
    return unix_path(prefix, m.group(1).strip())


def pe_subsystem(path):
    with open(path, "rb") as f:
        data = f.read()
    at = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[at:at + 4] == b"PE\0\0", os.path.basename(path) + " is a PE file")
    magic, = struct.unpack_from("<H", data, at + 24)
    subsystem, = struct.unpack_from("<H", data, at + 24 + 68)
    return magic, subsystem, data


def make_setup(src, programs, doubles, app, version, out, sign=None):
    cmd = [os.path.join(src, "scripts/package"), "windows", "--name", NAME, "--version", version, "--app", app,
           "--data", os.path.join(src, "demo/data"), "--router", os.path.join(src, "demo/router.php"),
           "--php", os.path.join(doubles, "php"), "--mariadb", os.path.join(doubles, "mariadb"), "--out", out,
           "--program-dir", programs]
    if sign:
        cmd += ["--sign-cert", sign[0], "--sign-key", sign[1]]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise Failure("scripts/package windows failed:\n" + r.stdout)
    path = os.path.join(out, "%s-Setup-%s.exe" % (NAME, version))
    check(os.path.isfile(path), "the setup %s was written" % os.path.basename(path))
    # Wine starts programs by a path without spaces more reliably from here.
    plain = os.path.join(out, "setup-%s.exe" % version)
    shutil.copyfile(path, plain)
    return plain


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_for(pred, what, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.3)
    raise Failure(what)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    src, programs, double = sys.argv[1:4]
    for tool in ("makensis", "osslsigncode", "openssl", "wine"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed (scripts/setup installs it)" % tool)
            return 77
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        print("WINEPREFIX is not set: run through scripts/test-windows")
        return 2
    base = tempfile.mkdtemp(prefix="kv-setup-test-")
    proc = None
    root = None
    try:
        # PHP and MariaDB folders made of the doubles.
        doubles = os.path.join(base, "doubles")
        os.makedirs(os.path.join(doubles, "php"))
        os.makedirs(os.path.join(doubles, "mariadb/bin"))
        shutil.copyfile(double, os.path.join(doubles, "php/php.exe"))
        for n in ("mariadbd", "mariadb", "mariadb-admin", "mariadb-install-db", "mariadb-dump"):
            shutil.copyfile(double, os.path.join(doubles, "mariadb/bin/%s.exe" % n))
        # netsh: a double as strict as netsh's documented syntax, which keeps
        # its rules beside itself (Wine's own netsh implements no firewall).
        netsh_dir = os.path.join(base, "netsh")
        os.makedirs(netsh_dir)
        shutil.copyfile(double, os.path.join(netsh_dir, "netsh.exe"))
        rules_file = os.path.join(netsh_dir, "netsh-rules.txt")
        netsh_env = dict(os.environ, KESTAVION_NETSH="Z:" + os.path.join(netsh_dir, "netsh.exe").replace("/", "\\"))

        def rules():
            return read(rules_file).splitlines() if os.path.exists(rules_file) else []
        # Version 1.1.0 drops style.css and adds a page.
        app2 = os.path.join(base, "app2")
        shutil.copytree(os.path.join(src, "demo/app"), app2)
        os.remove(os.path.join(app2, "public/style.css"))
        with open(os.path.join(app2, "public/new-page.php"), "w") as f:
            f.write("<?php echo 'new';\n")
        # A throwaway signing certificate.
        cert, key = os.path.join(base, "cert.pem"), os.path.join(base, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Kestavion test signing", "-keyout", key, "-out", cert], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = os.path.join(base, "out")
        setup1 = make_setup(src, programs, doubles, os.path.join(src, "demo/app"), "1.0.0", out, (cert, key))
        setup2 = make_setup(src, programs, doubles, app2, "1.1.0", out)
        setup0 = make_setup(src, programs, doubles, os.path.join(src, "demo/app"), "0.9.0", out)
        r = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", setup1], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        check(r.returncode == 0, "the signed setup verifies against its certificate")
        r = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", setup2], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        check(r.returncode != 0, "an unsigned setup has no signature")

        # Leftovers of an earlier run of this test.
        local = shell_folder(prefix, "Local AppData")
        root = os.path.join(local, "Programs", NAME)
        shutil.rmtree(root, ignore_errors=True)
        wine(["reg", "delete", REG_KEY, "/f"])

        # Silent install.
        code, text = wine([setup1, "/S"], env=netsh_env)
        check(code == 0, "the silent install succeeds (%d) %s" % (code, text))
        check(rules() == [], "without /ALLOWOTHERTILLS no firewall rule is added")
        check("OtherTillsAllowed" not in (reg_values() or {}), "and none is recorded")
        for rel in ("kestavion.exe", "kestavion-server.exe", "uninstall.exe", "php/php.exe", "mariadb/bin/mariadbd.exe",
                    "app/public/index.php", "app/public/style.css", "data", "router.php", "install-manifest.txt"):
            check(os.path.exists(os.path.join(root, rel)), rel + " is installed")
        start_menu = shell_folder(prefix, "Programs")
        desktop = shell_folder(prefix, "Desktop")
        check(os.path.isfile(os.path.join(start_menu, NAME + ".lnk")), "a Start-menu shortcut")
        check(os.path.isfile(os.path.join(desktop, NAME + ".lnk")), "a desktop shortcut")
        values = reg_values()
        check(values is not None, "the Uninstall key exists")
        for v in ("DisplayName", "DisplayVersion", "Publisher", "DisplayIcon", "EstimatedSize",
                  "UninstallString", "QuietUninstallString"):
            check(v in values, "the Uninstall key has " + v)
        check(values["DisplayVersion"] == "1.0.0" and values["QuietUninstallString"].endswith("/S"),
              "version 1.0.0 and a quiet uninstall string")
        for exe in ("kestavion.exe", "kestavion-server.exe", "uninstall.exe"):
            r = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", os.path.join(root, exe)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            check(r.returncode == 0, exe + " is signed")
        magic, subsystem, data = pe_subsystem(os.path.join(root, "kestavion.exe"))
        check(magic == 0x20B and subsystem == 2, "kestavion.exe is a PE32+ program of the GUI subsystem")
        check(b"activeCodePage" in data and b"longPathAware" in data, "kestavion.exe carries its manifest")
        check("ProductVersion".encode("utf-16-le") in data, "kestavion.exe carries version information")
        _, subsystem, _ = pe_subsystem(os.path.join(root, "kestavion-server.exe"))
        check(subsystem == 3, "kestavion-server.exe stays a console program")

        # The installed program runs on the doubles.
        env = dict(os.environ, KESTAVION_HEADLESS="1", KESTAVION_DISABLE_LAN="1")
        log = os.path.join(root, "tmp", "kestavion_server.log")
        proc = subprocess.Popen(["wine", os.path.join(root, "kestavion-server.exe")], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(log) and "] Ready at " in read(log), "the installed program is ready", 180)
        check(True, "the installed program reached Ready at")
        conf = read(os.path.join(root, "kestavion.conf"))
        password = re.search(r"^db_root_password = \S+$", conf, re.M).group(0)
        data_pw = read(os.path.join(root, "mariadb", "data", "kv_double_pw"))
        with open(os.path.join(root, "notes of the shop.txt"), "w") as f:
            f.write("kept\n")
        backups = os.path.join(local, "Kestavion", "backups")

        def backup_files():
            found = []
            for d, _, files in os.walk(backups):
                found += [os.path.join(d, n) for n in files if n.endswith(".sql.gz")]
            return found
        before = len(backup_files())
        kept_backups = {f: os.path.getsize(f) for f in backup_files()}

        # Upgrade while it runs: stopped first, a backup, the code replaced.
        code, text = wine([setup2, "/S", "/ALLOWOTHERTILLS"], env=netsh_env)
        check(code == 0, "the upgrade succeeds (%d) %s" % (code, text))
        added = rules()
        check(len(added) == 3 and all(r.startswith("Kestavion other tills ") for r in added),
              "the step added this installation's three inbound rules: %s" % added)
        check(all("\tin\tallow\t" in r and r.endswith("\tyes\tprivate") for r in added),
              "inbound allow rules on private networks only")
        check(sorted(r.split("\t")[3].rsplit("\\", 1)[1] for r in added) ==
              ["kestavion-server.exe", "kestavion.exe", "php.exe"], "for its PHP and its two programs")
        check(all(("\\Programs\\" + NAME + "\\") in r for r in added), "by their paths in the Install root")
        check(reg_values().get("OtherTillsAllowed") == "0x1", "the step is recorded for the uninstaller")
        check(proc.wait(60) == 0, "the running program was stopped by the upgrade")
        proc = None
        check(len(backup_files()) > before, "the upgrade took a backup first")
        check(all(os.path.exists(f) and os.path.getsize(f) == n for f, n in kept_backups.items()),
              "the backups made before the upgrade are unchanged")
        check(not os.path.exists(os.path.join(root, "app/public/style.css")), "a file the new version dropped is gone")
        check(os.path.exists(os.path.join(root, "app/public/new-page.php")), "the new version's file is there")
        check(read(os.path.join(root, "notes of the shop.txt")) == "kept\n", "the shop's own file is kept")
        check(password in read(os.path.join(root, "kestavion.conf")), "db_root_password is unchanged")
        check(read(os.path.join(root, "mariadb", "data", "kv_double_pw")) == data_pw, "the data files are unchanged")
        check(reg_values()["DisplayVersion"] == "1.1.0", "the Uninstall key says 1.1.0")

        code, _ = wine([setup0, "/S"])
        check(code == 3, "an older setup refuses (%d)" % code)
        check(reg_values()["DisplayVersion"] == "1.1.0", "and changes nothing")

        # Uninstall: the data stays, the rest goes (the firewall rules too).
        wine([os.path.join(root, "uninstall.exe"), "/S"], env=netsh_env)
        wait_for(lambda: not os.path.exists(os.path.join(root, "uninstall.exe")), "the uninstaller finished", 60)
        check(reg_values() is None, "the Uninstall key is gone")
        check(rules() == [], "the uninstaller removed the firewall rules")
        check(not os.path.exists(os.path.join(start_menu, NAME + ".lnk")), "the Start-menu shortcut is gone")
        check(not os.path.exists(os.path.join(root, "kestavion.exe")), "the program files are gone")
        check(not os.path.exists(os.path.join(root, "app/public/index.php")), "the application is gone")
        check(os.path.exists(os.path.join(root, "mariadb", "data", "kv_double_pw")), "the database stays")
        check(password in read(os.path.join(root, "kestavion.conf")), "the settings stay")
        check(os.path.exists(os.path.join(root, "notes of the shop.txt")), "the shop's own file stays")

        # Again, removing the data: a copy in Documents first.
        code, text = wine([setup2, "/S"])
        check(code == 0, "a new install over the kept data succeeds")
        documents = shell_folder(prefix, "Personal")
        copies_before = set(n for n in os.listdir(documents) if n.startswith(NAME + " data")) \
            if os.path.isdir(documents) else set()
        wine([os.path.join(root, "uninstall.exe"), "/S", "/REMOVEDATA"])
        wait_for(lambda: not os.path.exists(root), "/REMOVEDATA removed the Install root", 60)
        copies = set(n for n in os.listdir(documents) if n.startswith(NAME + " data")) - copies_before
        check(len(copies) == 1, "a copy of the data was made in Documents")
        copy = os.path.join(documents, copies.pop())
        check(any(n.endswith(".sql.gz") for n in os.listdir(copy)) and
              os.path.exists(os.path.join(copy, "kestavion.conf")), "the copy holds a backup and the settings")
        check(password in read(os.path.join(copy, "kestavion.conf")), "the settings copied hold the password")
        shutil.rmtree(copy, ignore_errors=True)
        print("PASS")
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        if root and os.path.exists(os.path.join(root, "tmp", "kestavion_server.log")):
            print(read(os.path.join(root, "tmp", "kestavion_server.log"))[-3000:])
        return 1
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        if root:
            shutil.rmtree(root, ignore_errors=True)
        wine(["reg", "delete", REG_KEY, "/f"])
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
