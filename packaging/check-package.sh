#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package from an already built tree (BUILD_DIR) and checks
# it: the installed files are inside, the desktop entry, the metainfo and the
# file type validate, the dependencies were computed from the binaries, the
# programs in it run, and lintian finds no error.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null
debs=("$work"/out/selfplay_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "no selfplay_<version>_amd64.deb was made"
deb=${debs[0]}
echo "package: $(basename "$deb")"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in \
  ./usr/bin/selfplay ./usr/bin/selfplay-tool ./usr/bin/selfplay-thumbnailer ./usr/bin/selfplay-record \
  ./usr/bin/selfplay-recorder \
  ./usr/share/applications/selfplay.desktop ./usr/share/applications/selfplay-recorder.desktop \
  ./usr/share/icons/hicolor/scalable/apps/selfplay.svg \
  ./usr/share/icons/hicolor/16x16/apps/selfplay.png ./usr/share/icons/hicolor/48x48/apps/selfplay.png \
  ./usr/share/icons/hicolor/256x256/apps/selfplay.png \
  ./usr/share/mime/packages/selfplay.xml ./usr/share/thumbnailers/selfplay.thumbnailer \
  ./usr/share/metainfo/org.selfplay.selfplay.metainfo.xml \
  ./usr/share/man/man1/selfplay.1.gz ./usr/share/man/man1/selfplay-tool.1.gz \
  ./usr/share/man/man1/selfplay-thumbnailer.1.gz ./usr/share/man/man1/selfplay-record.1.gz ./usr/share/man/man1/selfplay-recorder.1.gz \
  ./usr/share/bash-completion/completions/selfplay-tool ./usr/share/bash-completion/completions/selfplay-record \
  ./usr/share/doc/selfplay/copyright ./usr/share/doc/selfplay/changelog.gz; do
  grep -qxF "$path" <<<"$contents" || fail "$path is not in the package"
done
# The browser player's site, when scripts/web.sh had built it: whole, so
# that served from there it installs itself (manifest, icon, service worker).
if grep -qxF ./usr/share/selfplay/web/worker.js <<<"$contents"; then
  for file in index.html player.css player.js worker.js install.js service-worker.js manifest.webmanifest \
    icon.svg icon-256.png; do
    grep -qxF "./usr/share/selfplay/web/$file" <<<"$contents" || fail "the site's $file is not in the package"
  done
fi
# Nothing of the build's tests, benchmarks or demo.
if grep -E 'test_|bench|demo|selfplay-make-demo' <<<"$contents"; then fail "test, benchmark or demo files are packaged"; fi

depends=$(dpkg-deb --field "$deb" Depends)
for dep in libqt6core6 libc6 zlib1g libjpeg62-turbo qt6-wayland fonts-wqy-zenhei; do
  grep -q "\b$dep\b" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
recommends=$(dpkg-deb --field "$deb" Recommends)
for rec in qt6-translations-l10n bash-completion; do
  grep -q "\b$rec\b" <<<"$recommends" || fail "Recommends lacks $rec: $recommends"
done

root=$work/root
dpkg-deb --extract "$deb" "$root"
share=$root/usr/share
desktop-file-validate "$share/applications/selfplay.desktop"
desktop-file-validate "$share/applications/selfplay-recorder.desktop"
appstreamcli validate --no-net --pedantic "$share/metainfo/org.selfplay.selfplay.metainfo.xml" >/dev/null \
  || appstreamcli validate --no-net "$share/metainfo/org.selfplay.selfplay.metainfo.xml"
# The file type compiles into a MIME database and names its glob.
mkdir -p "$work/mime/packages"
cp "$share/mime/packages/selfplay.xml" "$work/mime/packages/"
XDG_DATA_HOME=$work update-mime-database "$work/mime"
grep -q 'application/x-selfplay-recording:\*\.selfplay' "$work/mime/globs2" || fail "*.selfplay is not in the MIME globs"
# The desktop entry and the thumbnailer entry name programs the package holds.
for entry in "$share/applications/selfplay.desktop" "$share/applications/selfplay-recorder.desktop" \
  "$share/thumbnailers/selfplay.thumbnailer"; do
  program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [ -x "$root/usr/bin/$program" ] || fail "$entry runs $program, which is not in /usr/bin"
done
grep -q '^MimeType=application/x-selfplay-recording;.*application/x-ms-dos-executable;' \
  "$share/applications/selfplay.desktop" || fail "the desktop entry is not offered for recordings and executables"
for page in selfplay selfplay-tool selfplay-thumbnailer selfplay-record selfplay-recorder; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "man page $page(1): $out"
done
if [ -f "$share/selfplay/web/manifest.webmanifest" ]; then
  python3 -m json.tool "$share/selfplay/web/manifest.webmanifest" >/dev/null || fail "the site's manifest is not JSON"
fi
for program in selfplay-thumbnailer selfplay-record; do
  version=$("$root/usr/bin/$program" --version)
  grep -q "^$program [0-9]" <<<"$version" || fail "the packaged $program does not run: $version"
done

# lintian: errors fail, warnings are shown.
if ! report=$(lintian --fail-on error "$deb" 2>&1); then
  echo "$report"
  fail "lintian reports errors"
fi
grep -v 'root privileges' <<<"$report" || true
echo "package checked"
