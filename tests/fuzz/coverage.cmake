# Edge coverage for the g++-built fuzz build. g++ emits a call to
# __sanitizer_cov_trace_pc per basic block; clang's libFuzzer driver (linked
# into the fuzz targets) no longer counts those, so every link redirects them
# to the hook in coverage_shim.cc, which feeds 8-bit counters that libFuzzer
# reads. The sanitized GoogleTest binaries of the same build link the hook too;
# without the driver its counters are simply never read.
add_library(wkz_coverage_shim STATIC ${CMAKE_CURRENT_LIST_DIR}/coverage_shim.cc)
add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
add_link_options(-Wl,--wrap=__sanitizer_cov_trace_pc)
link_libraries(wkz_coverage_shim)
