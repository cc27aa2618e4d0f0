#!/usr/bin/env bash
# Idempotent set-up of a fresh machine: Debian packages, the .venv with torch and
# the pinned Python dependencies, then the native build (module in place, C++
# tests). A second run only rebuilds what changed. Each step that does
# something says so in a line of its own, and the build shows its progress; a
# run with nothing to do prints "setup: up to date" alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
did_something=0
step() {
  echo "setup: $*"
  did_something=1
}

apt_packages=(
  build-essential pkg-config ccache ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  libpcre2-dev libicu-dev zlib1g-dev libboost1.81-dev libjemalloc-dev bzip2
  nasm ffmpeg sox
)
source tools/apt_packages.sh
apt_packages_installed=0
ensure_apt_packages "${apt_packages[@]}"
((apt_packages_installed)) && did_something=1

if [ ! -x .venv/bin/python ]; then
  step "creating the .venv"
  python3.11 -m venv .venv 2>/dev/null || python3 -m venv .venv
fi
py=.venv/bin/python
if ! $py -c "import torch, sys; sys.exit(torch.__version__.split('+')[0] != '2.13.0')" 2>/dev/null; then
  step "installing torch==2.13.0"
  $py -m pip install -q torch==2.13.0
fi
req_stamp=.venv/.requirements-dev.sha256
req_hash=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$req_stamp" 2>/dev/null)" != "$req_hash" ]; then
  step "installing pinned Python dependencies"
  $py -m pip install -q -r requirements-dev.txt
  echo "$req_hash" >"$req_stamp"
fi

# `import wkz_renderers` in .venv/bin/python from any directory: a .pth entry
# naming the package directory of the checkout that owns the venv, so a rebuild
# (the module is built in place) is picked up with no reinstall. A .venv that is
# a link to another checkout's venv keeps pointing at that checkout; PYTHONPATH
# takes precedence over .pth entries there.
venv_owner=$(cd "$(readlink -f .venv)/.." && pwd)
site_packages=$($py -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")
pth_file=$site_packages/wkz_renderers_checkout.pth
if [ "$(cat "$pth_file" 2>/dev/null)" != "$venv_owner/python" ]; then
  step "putting $venv_owner/python on the .venv's path"
  echo "$venv_owner/python" >"$pth_file.tmp.$$" && mv "$pth_file.tmp.$$" "$pth_file"
fi

# The allocator hook's private, prefixed jemalloc (static, from Debian's source).
[ -f build/third_party/jemalloc/lib/libjemalloc_pic.a ] || did_something=1
bash tools/build_jemalloc.sh || echo "setup: WARNING: private jemalloc build failed; the allocator hook falls back to the C library" >&2
# The audio decoder's private FFmpeg (static, from Debian's source); the build
# cannot do without it.
ffmpeg_built=$(cat build/third_party/ffmpeg/.built 2>/dev/null || true)
bash tools/build_ffmpeg.sh
[ "$(cat build/third_party/ffmpeg/.built)" = "$ffmpeg_built" ] || did_something=1

build_dir=${WKZ_BUILD_DIR:-build/release}
# Warnings fail this build (and so CI's): the flags are tuned warning-free for
# the compiler Debian installs above. WKZ_WERROR=OFF turns that off, for a
# compiler with warnings of its own.
werror=${WKZ_WERROR:-ON}
cmake_bin=$root/.venv/bin/cmake
[ -x "$cmake_bin" ] || cmake_bin=cmake
if [ ! -f "$build_dir/build.ninja" ]; then
  step "configuring the native build in $build_dir"
  "$cmake_bin" -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DPython3_EXECUTABLE="$root/$py" \
    -DWKZ_MODULE_OUTPUT_DIR="$root/python/wkz_renderers" \
    -DWKZ_WERROR="$werror" >/dev/null
elif ! grep -qx "WKZ_WERROR:BOOL=$werror" "$build_dir/CMakeCache.txt"; then
  # A tree configured before the option, or with the other setting.
  step "configuring $build_dir with WKZ_WERROR=$werror"
  "$cmake_bin" -S . -B "$build_dir" -DWKZ_WERROR="$werror" >/dev/null
fi
# The build's output, from its first line of work on; nothing when it has
# nothing to do (ninja's glob check and "no work to do" alone). Succeeds when
# it printed anything.
show_build() {
  local line held="" started=0
  while IFS= read -r line || [ -n "$line" ]; do
    if ((!started)); then
      case $line in
        *"Re-checking globbed directories"*) held+="$line"$'\n'; continue ;;
        "ninja: no work to do.") continue ;;
      esac
      echo "setup: building the module and the C++ tests in $build_dir"
      printf '%s' "$held"
      started=1
    fi
    printf '%s\n' "$line"
  done
  ((started))
}
set +e
"$cmake_bin" --build "$build_dir" | show_build
statuses=("${PIPESTATUS[@]}")
set -e
((statuses[0] == 0)) || exit "${statuses[0]}"
((statuses[1] == 0)) && did_something=1
((did_something)) || echo "setup: up to date"
