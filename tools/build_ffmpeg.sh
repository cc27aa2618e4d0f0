#!/usr/bin/env bash
# Builds the module's private FFmpeg: Debian's FFmpeg source (the version the
# machine's Debian ships, with Debian's patches applied) as static,
# position-independent libavformat, libavcodec and libavutil (with the
# libswresample that FFmpeg's Opus decoder resamples with) that hold only
# what the audio decoder reads: the seven container readers it accepts, their
# parsers, and the decoders of the codecs docs/audio.md lists. Nothing else is
# reachable from a file's bytes: no video or picture decoder, no other
# container reader, no network protocol, no external library, no bzip2 (zlib
# stays: Matroska's zlib content compression is in real files).
#
# The compiler flags are those of Debian's build (dpkg-buildflags, FFmpeg's
# hardened toolchain, its own optimisation flags) and the assembly is built
# with Debian's nasm, so decoded samples equal those of Debian's libraries.
# The build is LGPL (no --enable-gpl): none of the enabled parts is GPL.
#
# The module's own patches in tools/ffmpeg_patches go on top of Debian's.
#
# Installs into build/third_party/ffmpeg (lib/, include/, COPYING files).
# Idempotent: does nothing once built, and builds again when this script or
# the Debian version or a patch changes. WKZ_BUILD_JOBS sets the jobs (default: the cores).
set -euo pipefail
script=$(readlink -f "$0")
cd "$(dirname "$script")/.."
root=$(pwd)
dest=$root/build/third_party/ffmpeg
work=$root/build/third_party/ffmpeg-src

demuxers=wav,ogg,matroska,mov,aac,mp3,flac
# Within WAV: a WAV whose PCM is an S/PDIF burst is read as the codec the
# burst holds (so an AC-3 or DTS burst is a codec that is not read, not noise).
demuxers+=,spdif
parsers=aac,aac_latm,flac,gsm,mpegaudio,opus,vorbis
pcm=pcm_alaw,pcm_mulaw,pcm_s8,pcm_u8
for width in 16 24 32; do pcm+=,pcm_s${width}le,pcm_s${width}be,pcm_u${width}le,pcm_u${width}be; done
pcm+=,pcm_s64le,pcm_s64be,pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be
# Both the fixed- and floating-point MPEG audio decoders, so that the decoder
# FFmpeg picks for each layer (its first in registration order: fixed point
# for layers 1 and 2, floating point for layer 3) stays the one it picks in
# Debian's full build.
decoders=$pcm,adpcm_ima_wav,adpcm_ms,gsm_ms,mp1,mp1float,mp2,mp2float,mp3,mp3float
decoders+=,aac,vorbis,opus,flac,alac

version=$(apt-cache policy ffmpeg 2>/dev/null | awk '/Candidate:/ { print $2 }')
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
  echo "build_ffmpeg.sh: apt knows no version of Debian's ffmpeg (run apt-get update)" >&2
  exit 1
fi
patches=("$root"/tools/ffmpeg_patches/*.patch)
stamp="$(cat "$script" "${patches[@]}" | sha256sum | cut -d' ' -f1) $version"
[ "$(cat "$dest/.built" 2>/dev/null)" = "$stamp" ] && exit 0

arch=$(dpkg-architecture -qDEB_HOST_ARCH_CPU)
case $arch in
  amd64 | i386)
    command -v nasm >/dev/null || { echo "build_ffmpeg.sh: nasm is needed (apt-get install nasm)" >&2; exit 1; } ;;
esac
mkdir -p "$work"
cd "$work"
dsc=ffmpeg_${version#*:}.dsc
if [ ! -f "$dsc" ]; then
  echo "setup: fetching Debian's FFmpeg source $version"
  rm -f ffmpeg_*
  bash "$root/tools/debian_source.sh" "ffmpeg=$version"
fi
rm -rf src
# Unpacked with Debian's patches applied. apt checked the files against the
# signed index; dpkg-source checks them against the .dsc.
dpkg-source -x "$dsc" src >dpkg-source.log 2>&1 || { cat dpkg-source.log >&2; exit 1; }
# Then the module's own mends of faults found by fuzzing (tools/ffmpeg_patches,
# each file saying what it mends).
for p in "${patches[@]}"; do
  patch -d src -p1 --forward --quiet <"$p" || { echo "build_ffmpeg.sh: $p does not apply" >&2; exit 1; }
done

echo "setup: building private FFmpeg $version"
start=$SECONDS
mkdir -p src/out
cd src/out
# Debian's build runs configure under dpkg-buildpackage, which exports these.
# Debug information changes no code; it is left out of the archives.
eval "$(dpkg-buildflags --export=sh)"
CFLAGS=${CFLAGS//-g /}
export CFLAGS
debian_revision=${version##*-}
../configure \
  --prefix="$dest" --extra-version="$debian_revision" --toolchain=hardened \
  --arch="$arch" \
  --enable-static --disable-shared --enable-pic --disable-debug \
  --disable-everything --disable-autodetect --disable-network --disable-programs --disable-doc \
  --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc \
  --disable-bzlib --disable-iconv --enable-zlib \
  --enable-demuxer="$demuxers" --enable-parser="$parsers" --enable-decoder="$decoders" \
  >configure.log 2>&1 || { tail -n 30 configure.log ffbuild/config.log >&2; exit 1; }
make -j"${WKZ_BUILD_JOBS:-$(nproc)}" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
rm -rf "$dest"
make install >install.log 2>&1
cp ../COPYING.LGPLv2.1 ../LICENSE.md "$dest/"
cp ../debian/copyright "$dest/debian-copyright"
echo "$stamp" >"$dest/.built"
echo "setup: private FFmpeg built in $((SECONDS - start)) s"
