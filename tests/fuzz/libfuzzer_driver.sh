# Sourced by the g++-built fuzz targets' build scripts, with $root set: installs
# libFuzzer's runtime when missing (clang itself is not needed) and sets
# libfuzzer_driver to its driver archive (main and the fuzzing loop), which the
# sanitized g++ objects are linked with.
source "$root/tools/apt_packages.sh"
ensure_apt_packages g++ binutils libclang-rt-14-dev
libfuzzer_driver=$(dpkg -L libclang-rt-14-dev | grep '/libclang_rt\.fuzzer-x86_64\.a$')
