"""run-in-world itself on systems that lack what it replaces or refuse it namespaces, beside
other X servers, and from a checkout its unprivileged user cannot read.

Runs outside the world. The cases on /etc build, in a mount namespace of their own, a copy of
/etc with some files taken away, and run run-in-world there.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
RUN_IN_WORLD = os.path.join(HERE, "run-in-world")
WEB = os.environ["HALVORN_WEB_HOST"]
HOSTS = ["--web-host", WEB, "--service-host", os.environ["HALVORN_SERVICE_HOST"],
         "--trusted-host", os.environ["HALVORN_TRUSTED_HOST"]]
# Without root, a user namespace gives the rights to mount.
AS_USER = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]

# Inside the world: the names resolve, TLS to the web host is trusted, the rest of /etc is there.
PROBE = ('getent hosts "$HALVORN_WEB_HOST"; curl -sS "https://$HALVORN_WEB_HOST/probe"; '
         'head -c 5 /etc/passwd; echo')


def namespaces_usable():
    return subprocess.run(["unshare", *AS_USER, "--mount", "--net", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0


def in_mount_namespace(script, *args):
    """Runs the shell script in a private mount namespace (as root there)."""
    return subprocess.run(["unshare", *AS_USER, "--mount", "--", "/bin/bash", "-c", script, "script", *args],
                          capture_output=True, text=True, timeout=120)


class MissingEtcFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="halvorn-etc-")
        # Without root, files only root may read stay behind; the world needs none of them.
        subprocess.run(["cp", "-a", "/etc", os.path.join(cls.work, "real")], stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def test_world_lays_a_private_etc_over_the_missing_files(self):
        cases = {
            "no hosts": "rm -f hosts",
            "no resolv.conf": "rm -f resolv.conf",
            # systemd-resolved's link, with nothing behind it
            "dangling resolv.conf": "rm -f resolv.conf && ln -s ../run/systemd/resolve/stub-resolv.conf resolv.conf",
            "none of the three": "rm -f hosts resolv.conf ssl/certs/ca-certificates.crt",
            "no certificate directory": "rm -rf hosts ssl/certs",
        }
        for name, take_away in cases.items():
            with self.subTest(name):
                etc = os.path.join(self.work, name.replace(" ", "-"))
                subprocess.run(["cp", "-al", os.path.join(self.work, "real"), etc], check=True)
                subprocess.run(take_away, shell=True, cwd=etc, check=True)
                before = sorted(os.listdir(etc))
                result = in_mount_namespace(
                    'mount --bind "$1" /etc && "$2" --check && "$2" "${@:3}"',
                    etc, RUN_IN_WORLD, *HOSTS, "--", "/bin/sh", "-c", PROBE)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(lines[0].split(), ["127.0.0.1", WEB], result.stdout)
                self.assertEqual(lines[1:], ["not found", "root:"], result.stderr)
                # The real /etc is left as it was.
                self.assertEqual(sorted(os.listdir(etc)), before)


class RefusedNamespacesTest(unittest.TestCase):
    def setUp(self):
        self.build = os.path.join(tempfile.mkdtemp(prefix="halvorn-demo-"), "build")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.build), True)

    def test_the_real_reason_in_one_line_before_anything_is_built(self):
        # Root of a user namespace that may make no network namespace: not a matter of rights.
        no_networks = "echo 0 >/proc/sys/user/max_net_namespaces && "
        reason = "unshare: unshare failed: No space left on device"
        cases = [
            ([RUN_IN_WORLD, "--check"], f"run-in-world: cannot make the private test world: {reason}"),
            ([RUN_IN_WORLD, *HOSTS, "--", "true"],
             f"run-in-world: SKIPPED: cannot make the private test world: {reason}"),
            ([os.path.join(TOP, "scripts", "demo")], f"run-in-world: cannot make the private test world: {reason}"),
        ]
        for command, start in cases:
            with self.subTest(command[0]):
                result = subprocess.run(
                    ["unshare", "--user", "--map-root-user", "/bin/bash", "-c", no_networks + '"$@"', "refused",
                     *command], capture_output=True, text=True, timeout=60,
                    env=dict(os.environ, HALVORN_BUILD_DIR=self.build))
                self.assertEqual(result.returncode, 77, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith(start), result.stderr)
                self.assertNotIn("run as root", result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(self.build), "the demo went on to build")


class UnprivilegedTest(unittest.TestCase):
    def test_the_command_runs_as_a_user_of_its_own_who_may_make_the_sandboxs_namespaces(self):
        # Its home (with the NSS database), runtime directory and the world's directory are its
        # own; it may make the namespaces of the browser's sandbox; the world's names and
        # trust hold for it.
        probe = ('id -u; stat -c %u "$HOME" "$HOME/.pki/nssdb/cert9.db" "$XDG_RUNTIME_DIR" "$HALVORN_WORLD_DIR";'
                 ' unshare --user --pid --net --fork true && echo namespaces;'
                 ' curl -sS "https://$HALVORN_WEB_HOST/probe"')
        callers = [("root" if os.geteuid() == 0 else "a user", [])]
        if os.geteuid() == 0:  # a user's world is root's in a user namespace of its own
            callers.append(("a user", ["setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "--"]))
        for name, as_caller in callers:
            with self.subTest(name):
                result = subprocess.run([*as_caller, RUN_IN_WORLD, *HOSTS, "--unprivileged", "--", "/bin/sh", "-c",
                                         probe], capture_output=True, text=True, timeout=120)
                if result.returncode == 77:
                    self.skipTest(result.stderr)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.split(), ["65534"] * 5 + ["namespaces", "not", "found"], result.stderr)


class XServersTest(unittest.TestCase):
    def test_an_x_server_inside_leaves_the_callers_displays_alone(self):
        # A caller with an X server of its own on display 0, where a world's server (in a
        # network namespace of its own) would also find display 0 free. The caller's /tmp and
        # keymap folder are its own: on a fresh system no X server has made /tmp/.X11-unix
        # yet, and another test's X server may be on display 0 too. A user's X server leaves
        # its compiled keymap in /tmp for a moment, named by its display; the world's, with a
        # number of the same few, must not find one there, whoever it runs as.
        probe = """
import os, subprocess
from Xlib import display
read_fd, write_fd = os.pipe()
server = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                          pass_fds=(write_fd,))
number = os.read(read_fd, 16).decode().strip()
for name in (":" + number, os.environ["DISPLAY"]):
    print(display.Display(name).screen().width_in_pixels)
server.kill()
"""
        # A checkout below /tmp stays where it is, over the caller's own /tmp.
        script = """
exec 4<"$TOP"
mount -t tmpfs -o mode=1777 caller-tmp /tmp
case $TOP in /tmp/*) mkdir -p "$TOP" && mount --no-canonicalize --bind /proc/self/fd/4 "$TOP" ;; esac
exec 4<&-
mkdir -m 1777 /tmp/.X11-unix
[ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=755 caller-xkb /var/lib/xkb
exec 3>/tmp/.X11-unix/display
Xvfb -displayfd 3 -screen 0 320x200x24 -nolisten tcp 2>/dev/null & server=$!
for _ in $(seq 100); do [ -s /tmp/.X11-unix/display ] && break; sleep 0.05; done
display=$(cat /tmp/.X11-unix/display)
for n in 0 1 2 3; do : >"/tmp/server-$n.xkm"; done
before=$(stat -c %i "/tmp/.X11-unix/X$display")
DISPLAY=":$display" "$@"
echo "$before $(stat -c %i "/tmp/.X11-unix/X$display")"
kill $server
"""
        for who in ([], ["--unprivileged"]):
            with self.subTest(who=who):
                result = subprocess.run(["unshare", *AS_USER, "--net", "--mount", "--", "/bin/bash", "-c", script,
                                         "x", RUN_IN_WORLD, *HOSTS, *who, "--", "/usr/bin/python3", "-c", probe],
                                        capture_output=True, text=True, timeout=120,
                                        env=dict(os.environ, TOP=os.path.dirname(os.path.dirname(HERE))))
                if result.returncode == 77:
                    self.skipTest(result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(lines[:2], ["640", "320"], result.stderr)  # its own server, then the caller's
                before, after = lines[2].split()
                self.assertEqual(before, after, "the caller's X socket was replaced")


class ReadableCopyTest(unittest.TestCase):
    """scripts/test and scripts/demo in a clone that uid 65534 cannot read run from a copy."""

    def test_a_closed_tree_is_copied_where_the_user_can_read_it_and_builds_are_kept(self):
        if os.geteuid() != 0:
            self.skipTest("only root runs the program as another user")
        home = tempfile.mkdtemp(prefix="halvorn-home-", dir="/var/tmp")  # mode 0700
        self.addCleanup(shutil.rmtree, home, True)
        tree = os.path.join(home, "clone")
        for part in ("scripts/readable-copy", "tests/world/run-in-world", "README.md"):
            os.makedirs(os.path.dirname(os.path.join(tree, part)), exist_ok=True)
            shutil.copy2(os.path.join(TOP, part), os.path.join(tree, part))
        os.makedirs(os.path.join(tree, "build"))
        name = f"setup-test-{os.getpid()}"
        copy = f"/var/tmp/quarrin-halvorn-root-{name}"
        self.addCleanup(shutil.rmtree, copy, True)

        def readable_copy():
            result = subprocess.run([os.path.join(tree, "scripts", "readable-copy"), name],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            return result.stdout.strip()

        self.assertEqual(readable_copy(), copy)
        self.assertFalse(os.path.exists(os.path.join(copy, "build")), "a build of the closed tree was copied")
        os.makedirs(os.path.join(copy, "build", "app"))
        os.remove(os.path.join(tree, "README.md"))
        self.assertEqual(readable_copy(), copy)
        self.assertFalse(os.path.exists(os.path.join(copy, "README.md")), "a file gone from the tree stayed")
        self.assertTrue(os.path.isdir(os.path.join(copy, "build", "app")), "the copy's build was not kept")
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        for path in (os.path.join(copy, "tests", "world", "run-in-world"), os.path.join(copy, "scripts")):
            with self.subTest(path):
                self.assertEqual(subprocess.run([*as_nobody, "test", "-r", path]).returncode, 0)
        # A tree that user can read is used as it is.
        os.chmod(home, 0o755)
        self.assertEqual(readable_copy(), tree)


if __name__ == "__main__":
    if not namespaces_usable():
        print("setup_test: SKIPPED: cannot create namespaces here", file=sys.stderr)
        sys.exit(77)
    unittest.main()
