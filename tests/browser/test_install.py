"""Installing the console into a public folder (scripts/install_console.sh and `cmake --install`)
replaces index.html and console/ and leaves the uploads beside them alone."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def tree(folder):
    """{relative path: bytes} of every file below `folder`."""
    folder = pathlib.Path(folder)
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def public_with_uploads(public):
    """A public folder as a running server leaves it: uploads, and an older console with a file that the
    new one no longer has."""
    uploads = {"avatars/3f2a.png": b"\x89PNG avatar", "grouptasks/7c1e/report.txt": b"Report for Ada",
               "equipmentdocumentation/12/note.jpg": b"\xff\xd8 jpeg", "robots.txt": b"User-agent: *"}
    for name, data in {**uploads, "index.html": b"<p>old console</p>", "console/old-page.js": b"old",
                       "console/app.js": b"old app", "console/pages/gone.js": b"old"}.items():
        (public / name).parent.mkdir(parents=True, exist_ok=True)
        (public / name).write_bytes(data)
    return uploads


def test_script_replaces_the_console_and_keeps_uploads(tmp_path):
    # A checkout of its own, so that the test knows exactly which console files exist.
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "install_console.sh", checkout / "scripts")
    web = {"index.html": b"<!doctype html><title>OpsDesk</title>", "console/app.js": b"export {};",
           "console/pages/signin.js": b"export function render() {}", "console/style.css": b"body{}"}
    for name, data in web.items():
        (checkout / "web" / name).parent.mkdir(parents=True, exist_ok=True)
        (checkout / "web" / name).write_bytes(data)
    public = tmp_path / "public"
    uploads = public_with_uploads(public)
    avatar_mtime = (public / "avatars/3f2a.png").stat().st_mtime_ns

    for _ in range(2):  # a second install over the first changes nothing
        done = subprocess.run(["bash", str(checkout / "scripts" / "install_console.sh"), str(public)],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert tree(public) == {**uploads, **web}  # the stale console files are gone
    assert (public / "avatars/3f2a.png").stat().st_mtime_ns == avatar_mtime
    assert not [p.name for p in public.iterdir() if p.name.startswith(".")]  # no staging folder left

    # A public folder that does not exist yet is made.
    fresh = tmp_path / "new" / "public"
    assert subprocess.run(["bash", str(checkout / "scripts" / "install_console.sh"), str(fresh)],
                          capture_output=True, timeout=60).returncode == 0
    assert tree(fresh) == web

    # Without the folder argument it refuses and touches nothing.
    done = subprocess.run(["bash", str(checkout / "scripts" / "install_console.sh")], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 2 and "usage" in done.stderr


def test_cmake_install_places_the_same_files(tmp_path):
    binary = os.environ.get("OPSDESK_BIN")
    if not binary or not (pathlib.Path(binary).parent / "cmake_install.cmake").exists():
        pytest.skip("OPSDESK_BIN (in a configured CMake build folder) not set: run scripts/test.sh")
    destdir = tmp_path / "destdir"
    public = destdir / "opt" / "opsdesk" / "share" / "opsdesk" / "public"
    uploads = public_with_uploads(public)
    done = subprocess.run(["cmake", "--install", str(pathlib.Path(binary).parent), "--component", "console",
                           "--prefix", "/opt/opsdesk"], env={**os.environ, "DESTDIR": str(destdir)},
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    web = {name: data for name, data in tree(ROOT / "web").items()
           if name == "index.html" or name.startswith("console/")}
    assert tree(public) == {**uploads, **web}
