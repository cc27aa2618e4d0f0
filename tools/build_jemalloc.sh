#!/usr/bin/env bash
# Builds the module's private jemalloc: Debian's jemalloc source, configured with
# its own symbol prefix (wkz_je_) so it never replaces the host process's malloc,
# and without initial-exec TLS so it can live in a dlopen'ed extension module.
# Debian's packaged library has neither property. Installs a static PIC archive
# into build/third_party/jemalloc/lib. Idempotent: does nothing once built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dest=$root/build/third_party/jemalloc
[ -f "$dest/lib/libjemalloc_pic.a" ] && exit 0

work=$root/build/third_party/jemalloc-src
mkdir -p "$work"
cd "$work"
if ! ls jemalloc_*.orig.tar.* >/dev/null 2>&1; then
  echo "setup: fetching Debian's jemalloc source"
  bash "$root/tools/debian_source.sh" jemalloc
fi
tarball=$(ls jemalloc_*.orig.tar.* | head -n1)
rm -rf src && mkdir src
tar -xf "$tarball" -C src --strip-components=1
cd src
echo "setup: building private jemalloc from $tarball"
CFLAGS="-O2 -fPIC" ./configure \
  --with-jemalloc-prefix=wkz_je_ --with-private-namespace=wkz_je_internal_ \
  --disable-initial-exec-tls --disable-shared --enable-static --disable-cxx \
  --disable-stats --disable-prof --disable-libdl --disable-doc \
  --prefix="$dest" >configure.log 2>&1
make -j3 build_lib_static >make.log 2>&1
mkdir -p "$dest/lib" "$dest/include/wkz_jemalloc"
cp lib/libjemalloc_pic.a "$dest/lib/"
cp include/jemalloc/jemalloc.h "$dest/include/wkz_jemalloc/jemalloc.h"
cp COPYING "$dest/COPYING"
