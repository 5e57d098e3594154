#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the browser player into build-web/site/: zlib, libdeflate,
# libjpeg-turbo, libpng, libsndfile and SoundTouch from Debian's source packages compiled with Debian's
# Emscripten, then the core and the glue in web/ as one WebAssembly module
# inside the worker script, then the page.
#   scripts/web.sh          everything
#   scripts/web.sh deps     only the libraries
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-web
deps=$out/deps          # the libraries' headers and static archives
sources=$out/sources    # Debian's source packages, unpacked
jobs=${JOBS:-2}

# Debian's emcc loads acorn from Debian's node module folder; a node from
# elsewhere on the PATH does not look there.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# emcmake hands CMake an emulator command this node rejects: plain node does.
emulator=(-DCMAKE_CROSSCOMPILING_EMULATOR=node)

have_deb_src() {
  grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}

add_deb_src() {
  have_deb_src && return
  if [ "$(id -u)" != 0 ]; then
    echo "web.sh: apt has no deb-src entry; add one (e.g. 'deb-src http://deb.debian.org/debian bookworm main') or run as root" >&2
    exit 1
  fi
  . /etc/os-release
  cat >/etc/apt/sources.list.d/selfplay-deb-src.sources <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${VERSION_CODENAME}
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt-get update >&2
}

# Unpacks Debian's source package $1 under $sources and prints its folder.
unpack() {
  local pkg=$1 dir
  dir=$(find "$sources" -maxdepth 1 -type d -name "$pkg-[0-9]*" 2>/dev/null | head -n1)
  if [ -z "$dir" ]; then
    add_deb_src
    mkdir -p "$sources"
    (cd "$sources" && apt-get source -qq "$pkg" >&2)
    dir=$(find "$sources" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -n1)
  fi
  echo "$dir"
}

build_zlib() {
  [ -f "$deps/lib/libz.a" ] && return
  local dir
  dir=$(unpack zlib)
  # Debian's zlib source lacks win32/, which its CMake build wants.
  (cd "$dir" && emconfigure ./configure --static --prefix="$deps" && emmake make -j"$jobs" libz.a &&
   mkdir -p "$deps/lib" "$deps/include" && cp libz.a "$deps/lib/" && cp zlib.h zconf.h "$deps/include/")
}

build_libdeflate() {
  [ -f "$deps/lib/libdeflate.a" ] && return
  local dir
  dir=$(unpack libdeflate)
  (cd "$dir" && emmake make -j"$jobs" libdeflate.a CC=emcc AR=emar CFLAGS=-O2 &&
   mkdir -p "$deps/lib" "$deps/include" && cp libdeflate.a "$deps/lib/" && cp libdeflate.h "$deps/include/")
}

build_libjpeg() {
  # Built again when its SIMD entry points change.
  [ "$deps/lib/libjpeg.a" -nt web/jpeg/jsimd-wasm.c ] && return
  local dir
  dir=$(unpack libjpeg-turbo)
  # Its own SIMD code is x86 assembly or ARM NEON: the IDCT, the upsampling
  # and the colour conversion the player's pictures go through are written
  # for WebAssembly SIMD in web/jpeg/jsimd-wasm.c, which replaces the library's
  # "no SIMD" entry points in the archive. The library is built with WITH_SIMD
  # defined all the same, so that its C code keeps what that code relies on, as
  # in a native build: 16-bit quantisation tables and sample rows padded to 64
  # bytes.
  # The size check runs a test program, which fails under the emulator.
  emcmake cmake -S "$dir" -B "$out/build/libjpeg-turbo" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "${emulator[@]}" -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_C_FLAGS=-DWITH_SIMD \
    -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DWITH_SIMD=0 -DSIZE_T=4 -DHAVE_SIZE_T=TRUE
  cmake --build "$out/build/libjpeg-turbo" -j"$jobs" --target jpeg-static
  local obj=$out/build/libjpeg-turbo/jsimd-wasm
  mkdir -p "$obj"
  emcc -O3 -msimd128 -Wall -DWITH_SIMD -I"$dir" -I"$out/build/libjpeg-turbo" -c "$root/web/jpeg/jsimd-wasm.c" \
    -o "$obj/jsimd-wasm.o"
  cp "$out/build/libjpeg-turbo/libjpeg.a" "$obj/libjpeg.a"
  emar d "$obj/libjpeg.a" jsimd_none.c.o
  emar rcs "$obj/libjpeg.a" "$obj/jsimd-wasm.o"
  mkdir -p "$deps/lib" "$deps/include"
  cp "$obj/libjpeg.a" "$deps/lib/"
  cp "$dir/jpeglib.h" "$dir/jmorecfg.h" "$dir/jerror.h" "$out/build/libjpeg-turbo/jconfig.h" "$deps/include/"
}

# The sound tracks' WAV codings (ADPCM among them, which browsers do not
# decode) are read by the same library the desktop player plays them with.
build_libsndfile() {
  [ -f "$deps/lib/libsndfile.a" ] && return
  local dir
  dir=$(unpack libsndfile)
  emcmake cmake -S "$dir" -B "$out/build/libsndfile" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "${emulator[@]}" -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF \
    -DENABLE_CPACK=OFF -DENABLE_PACKAGE_CONFIG=OFF -DINSTALL_PKGCONFIG_MODULE=OFF -DINSTALL_MANPAGES=OFF
  cmake --build "$out/build/libsndfile" -j"$jobs"
  cmake --install "$out/build/libsndfile"
}

# PNG images inside cursor icons.
build_libpng() {
  [ -f "$deps/lib/libpng.a" ] && return
  local dir
  dir=$(unpack libpng1.6)
  emcmake cmake -S "$dir" -B "$out/build/libpng" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "${emulator[@]}" -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_INSTALL_LIBDIR=lib -DPNG_SHARED=OFF -DPNG_TESTS=OFF \
    -DPNG_HARDWARE_OPTIMIZATIONS=OFF -DZLIB_LIBRARY="$deps/lib/libz.a" -DZLIB_INCLUDE_DIR="$deps/include"
  cmake --build "$out/build/libpng" -j"$jobs" --target png_static
  mkdir -p "$deps/lib" "$deps/include"
  cp "$out/build/libpng/libpng.a" "$deps/lib/"
  cp "$dir/png.h" "$dir/pngconf.h" "$out/build/libpng/pnglibconf.h" "$deps/include/"
}

# Time stretching for the playback speeds: the sound keeps its pitch.
build_soundtouch() {
  [ -f "$deps/lib/libSoundTouch.a" ] && return
  local dir obj src
  dir=$(unpack soundtouch)
  # Its own CMake build asks for -Ofast, which emcc refuses: the library's
  # few sources are compiled here instead (x86 SIMD parts left out).
  obj=$out/build/soundtouch
  mkdir -p "$obj" "$deps/lib" "$deps/include/soundtouch"
  for src in "$dir"/source/SoundTouch/*.cpp; do
    case $(basename "$src") in mmx_optimized.cpp | sse_optimized.cpp) continue ;; esac
    em++ -O3 -I"$dir/include" -c "$src" -o "$obj/$(basename "$src" .cpp).o"
  done
  emar rcs "$deps/lib/libSoundTouch.a" "$obj"/*.o
  cp "$dir"/include/*.h "$deps/include/soundtouch/"
}

build_zlib
build_libdeflate
build_libjpeg
build_libsndfile
build_libpng
build_soundtouch
[ "${1:-}" = deps ] && exit 0

# The module and the page.
emcmake cmake -S web -B "$out/build/module" -G Ninja -DCMAKE_BUILD_TYPE=Release "${emulator[@]}" \
  -DSELFPLAY_WEB_DEPS="$deps" -DSELFPLAY_SOURCE="$root"
cmake --build "$out/build/module" -j"$jobs"
rm -rf "$out/site"
mkdir -p "$out/site"
cp web/site/index.html web/site/player.css web/site/player.js "$out/site/"
# What installs the site where it is served over HTTPS or from localhost:
# the manifest, its icons and the service worker that keeps the site offline.
cp web/site/install.js web/site/service-worker.js web/site/manifest.webmanifest "$out/site/"
cp packaging/icons/selfplay.svg "$out/site/icon.svg"
cp packaging/icons/hicolor/256x256/apps/selfplay.png "$out/site/icon-256.png"
# The worker's script as a function the page starts from a Blob: a page
# opened from disk may not start a worker from a file.
{
  echo '// SPDX-License-Identifier: GPL-3.0-or-later'
  echo '// The core in WebAssembly with its worker script (generated by scripts/web.sh).'
  echo 'function selfplayWorker() {'
  cat "$out/build/module/worker.js"
  echo '}'
} >"$out/site/worker.js"
echo "web.sh: the site is in $out/site (open index.html)"
