#!/usr/bin/env bash
# Cross-builds, with mingw-w64, the libraries of the Windows program from Debian's own source
# packages: zlib and libpng (tray pictures), brotli's decoder (pages), libsodium (update
# signatures) and curl (HTTP and HTTPS over Schannel only). All static, into a cache outside the
# clone ($XDG_CACHE_HOME or ~/.cache), which build/windows-deps links to, so that later clones on
# the same machine reuse it. The cache is keyed by this script and the cross toolchain file; inside
# it, each library is built once: a stamp names its source version and the recipe number below,
# and a matching stamp skips it.
#
# The sources come from Debian's archive through a private apt configuration inside the deps
# folder (one deb-src entry beside the system's own sources, which stay untouched).
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/../.." && pwd)"
key=$(cat "$0" "$root/cmake/mingw-w64.cmake" | sha256sum | cut -c1-16)
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/mirelon-dalnik"
deps="$cache_root/windows-deps-$key"
prefix="$deps/prefix"
jobs="${DALNIK_DEPS_JOBS:-$(nproc)}"
host=x86_64-w64-mingw32
# Raise it whenever a build function below changes: every library is then built again.
recipe=1
packages=(zlib libpng1.6 brotli libsodium curl)

stamp_of() { echo "$1 $recipe"; }
built() { # package version
  [[ -f $prefix/stamps/$1 && "$(cat "$prefix/stamps/$1")" == "$(stamp_of "$2")" ]]
}

# The private apt configuration: Debian's main archive as deb-src (the security archive serves no
# sources here), in the keyring of the system's own entry.
apt_private() { # apt-get or apt-cache, then its arguments
  local tool=$1; shift
  "$tool" -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$deps/apt/sources" \
    -o Dir::State::Lists="$deps/apt/lists" -o Dir::Cache="$deps/apt/cache" \
    -o Dir::State::status=/dev/null -o Debug::NoLocking=1 -o APT::Sandbox::User=root -qq "$@"
}
prepare_apt() {
  mkdir -p "$deps/apt/sources" "$deps/apt/lists/partial" "$deps/apt/cache/archives/partial"
  cat >"$deps/apt/sources/debian-src.sources" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  # The lists are fetched once a day at most.
  if [[ -z $(find "$deps/apt/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 2>/dev/null | head -1) ]]; then
    apt_private apt-get update
  fi
}

# The newest source version apt offers for a package.
source_version() {
  apt_private apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1
}

# Unpacks the source package (with Debian's patches applied) and prints its folder.
unpack() { # package version
  local dir="$deps/src/$1-${2#*:}"
  if [[ ! -f $dir/.unpacked ]]; then
    mkdir -p "$deps/download"
    (cd "$deps/download" && apt_private apt-get source --download-only "$1=$2" >/dev/null)
    local dsc
    dsc=$(ls "$deps/download/$1_${2#*:}.dsc")
    rm -rf "$dir"; mkdir -p "$deps/src"
    dpkg-source --no-check -x "$dsc" "$dir" >/dev/null
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

cmake_cross() { # source build [cmake args...]
  local src=$1 out=$2; shift 2
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DDALNIK_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$out.log" 2>&1 ||
    { cat "$out.log" >&2; return 1; }
}

# Debian's zlib source has no Windows makefile: the library's own sources, compiled directly.
build_zlib() { # source
  local obj="$1/build" f
  mkdir -p "$obj"
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
    uncompr zutil; do
    echo "$f"
  done | xargs -P"$jobs" -I{} $host-gcc-posix -O2 -D_LARGEFILE64_SOURCE=1 -c "$1/{}.c" -o "$obj/{}.o"
  rm -f "$obj/libz.a"
  $host-ar rcs "$obj/libz.a" "$obj"/*.o
  install -D -m644 "$obj/libz.a" "$prefix/lib/libz.a"
  install -D -m644 -t "$prefix/include" "$1/zlib.h" "$1/zconf.h"
}

build_libpng1.6() { # source
  cmake_cross "$1" "$1/build" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" -DSKIP_INSTALL_PROGRAMS=ON \
    -DSKIP_INSTALL_FILES=ON
  cmake --build "$1/build" -j"$jobs" --target png_static >/dev/null
  cmake --install "$1/build" >/dev/null
}

# The decoder only, with a pkg-config file that names both of its static libraries.
build_brotli() { # source
  cmake_cross "$1" "$1/build" -DBROTLI_DISABLE_TESTS=ON
  cmake --build "$1/build" -j"$jobs" --target brotlidec-static brotlicommon-static >/dev/null
  install -D -m644 "$1/build/libbrotlidec-static.a" "$prefix/lib/libbrotlidec.a"
  install -D -m644 "$1/build/libbrotlicommon-static.a" "$prefix/lib/libbrotlicommon.a"
  mkdir -p "$prefix/include/brotli"
  install -m644 -t "$prefix/include/brotli" "$1"/c/include/brotli/{decode.h,port.h,types.h}
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/libbrotlidec.pc" <<PC
prefix=$prefix
Name: libbrotlidec
Description: Brotli decoder library (static)
Version: ${2%%-*}
Libs: -L\${prefix}/lib -lbrotlidec -lbrotlicommon
Cflags: -I\${prefix}/include
PC
}

# The minimal build holds what minisign checks need: Ed25519, BLAKE2b and base64.
build_libsodium() { # source
  # Debian's source is the upstream git tree, without a generated configure script.
  (cd "$1" && autoreconf -fi >autoreconf.out 2>&1) || { cat "$1/autoreconf.out" >&2; return 1; }
  (cd "$1" && ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static --enable-minimal \
    --disable-pie --disable-ssp CC=$host-gcc-posix >configure.out 2>&1) || { cat "$1/configure.out" >&2; return 1; }
  make -C "$1" -j"$jobs" >/dev/null 2>&1 || make -C "$1" >&2
  make -C "$1" install >/dev/null
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DSODIUM_STATIC/' "$prefix/lib/pkgconfig/libsodium.pc"
}

# HTTP and HTTPS over Schannel, nothing else: no other protocol, no compression, no IDN, no HTTP/2.
build_curl() { # source
  cmake_cross "$1" "$1/build" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_COOKIES=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON -DCURL_DISABLE_NEGOTIATE_AUTH=ON \
    -DCURL_STATIC_CRT=OFF -DENABLE_CURL_MANUAL=OFF
  cmake --build "$1/build" -j"$jobs" >/dev/null
  cmake --install "$1/build" >/dev/null
}

main() {
  mkdir -p "$prefix/stamps" "$root/build"
  # Two clones building at once take turns; the second finds the first one's stamps.
  exec {lock}>"$deps.lock"
  flock "$lock"
  if [[ -d $root/build/windows-deps && ! -L $root/build/windows-deps ]]; then rm -rf "$root/build/windows-deps"; fi
  ln -sfn "$deps" "$root/build/windows-deps"
  local started=$SECONDS pkg version src todo=()
  prepare_apt
  for pkg in "${packages[@]}"; do
    version=$(source_version "$pkg")
    [[ -n $version ]] || { echo "tools/windows/deps.sh: no source package $pkg" >&2; exit 1; }
    built "$pkg" "$version" || todo+=("$pkg=$version")
  done
  for entry in "${todo[@]}"; do
    pkg=${entry%%=*}; version=${entry#*=}
    echo "windows deps: building $pkg $version" >&2
    src=$(unpack "$pkg" "$version")
    rm -rf "$src/build"
    "build_$pkg" "$src" "$version"
    stamp_of "$version" >"$prefix/stamps/$pkg"
  done
  ((${#todo[@]} == 0)) || echo "windows deps: built ${#todo[@]} libraries in $((SECONDS - started)) s" >&2
}
main "$@"
