#!/usr/bin/env bash
# Builds the .deb, checks it with lintian, its control data and contents, unpacks it into
# a throwaway root and runs the unpacked program's no-argument path on a private display.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'kill "${xvfb:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"

fail() { echo "FAIL: $*"; exit 1; }
# Debian's own checks: no error and no warning.
lint_status=0
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || lint_status=$?
grep -v '^running with root privileges' <<<"$lint" || true
if [ "$lint_status" -ne 0 ] || grep -q '^[EW]: ' <<<"$lint"; then fail "lintian: errors or warnings"; fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Debian 13 renamed some libraries for its 64-bit time (libcurl4t64).
for lib in libqt6webenginewidgets6 libqt6webenginecore6-bin 'libcurl4(t64)?' libproxy1v5 libqt6widgets6 libc6; do
  grep -Eq "(^|[ ,])$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib"
done
# One package per release, named for it: 9.4.4~deb12 on Debian 12, 9.4.4~deb13 on Debian 13.
# shellcheck source=/dev/null
release=$(. /etc/os-release && echo "${VERSION_ID:-}")
version=$(dpkg-deb -f "$deb" Version)
[[ $version =~ ^[0-9.]+~deb${release}$ ]] || fail "version $version is not for Debian $release"
[ "$(basename "$deb")" = "quarrin-halvorn_${version}_$(dpkg --print-architecture).deb" ] || fail "file name"
grep -q "\bqt6-wayland\b" <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "Recommends lacks qt6-wayland"
[ "$(dpkg-deb -f "$deb" Package)" = quarrin-halvorn ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/quarrin-halvorn ./usr/share/applications/quarrin-halvorn.desktop \
         ./usr/share/man/man1/quarrin-halvorn.1.gz \
         ./usr/share/doc/quarrin-halvorn/copyright ./usr/share/doc/quarrin-halvorn/changelog.gz \
         ./usr/share/icons/hicolor/16x16/apps/quarrin-halvorn.png \
         ./usr/share/icons/hicolor/32x32/apps/quarrin-halvorn.png \
         ./usr/share/icons/hicolor/48x48/apps/quarrin-halvorn.png \
         ./usr/share/icons/hicolor/256x256/apps/quarrin-halvorn.png; do
  grep -qxF "$f" <<<"$contents" || fail "missing $f"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
grep -qx 'NoDisplay=true' "$root/usr/share/applications/quarrin-halvorn.desktop" || fail "desktop entry is listed"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/quarrin-halvorn.desktop"
fi
zcat "$root/usr/share/man/man1/quarrin-halvorn.1.gz" | MANWIDTH=80 man -l - >/dev/null 2>"$work/man.err" || true
[ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "manual page warnings"; }
for size in 16 32 48 256; do
  identify -format '%w %h %[channels]\n' "$root/usr/share/icons/hicolor/${size}x${size}/apps/quarrin-halvorn.png" \
    | grep -q "^$size $size srgba" || fail "icon $size"
done

# The no-argument path: ends at once with status 0 and opens no window.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -nolisten tcp >/dev/null 2>&1 & xvfb=$!
read -r -t 30 -u "$fd" display || fail "Xvfb did not start"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"; mkdir -p "$HOME"
status=0
DISPLAY=":$display" timeout 60 "$root/usr/bin/quarrin-halvorn" >"$work/out.txt" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/out.txt"; fail "exit status $status"; }
[ -z "$(find "$HOME" -type f)" ] || { find "$HOME" -type f; fail "the program wrote files"; }
echo "PASS: package installs its files and the unpacked program runs"
