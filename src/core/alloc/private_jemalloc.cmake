# The allocator hook's private jemalloc: a static PIC archive with the wkz_je_
# symbol prefix, built by tools/build_jemalloc.sh (run from tools/setup.sh).
# Without it the hook falls back to the C library's aligned allocation. The
# sanitizer build always uses the C library, so AddressSanitizer sees (and checks)
# every block the hook hands out.
set(WKZ_JEMALLOC_ROOT "${CMAKE_SOURCE_DIR}/build/third_party/jemalloc" CACHE PATH
    "Install prefix of the private, prefixed jemalloc")
find_library(WKZ_JEMALLOC_LIBRARY NAMES libjemalloc_pic.a PATHS ${WKZ_JEMALLOC_ROOT}/lib NO_DEFAULT_PATH)
find_path(WKZ_JEMALLOC_INCLUDE_DIR wkz_jemalloc/jemalloc.h PATHS ${WKZ_JEMALLOC_ROOT}/include NO_DEFAULT_PATH)
if(WKZ_SANITIZE)
  message(STATUS "allocator hook backend: C library (sanitizer build)")
elseif(WKZ_JEMALLOC_LIBRARY AND WKZ_JEMALLOC_INCLUDE_DIR)
  message(STATUS "allocator hook backend: private jemalloc (${WKZ_JEMALLOC_LIBRARY})")
  target_compile_definitions(wkz_core PRIVATE WKZ_HAVE_PRIVATE_JEMALLOC)
  target_include_directories(wkz_core PRIVATE ${WKZ_JEMALLOC_INCLUDE_DIR})
  find_package(Threads REQUIRED)
  target_link_libraries(wkz_core PUBLIC ${WKZ_JEMALLOC_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
else()
  message(WARNING "private jemalloc not found under ${WKZ_JEMALLOC_ROOT} (run tools/build_jemalloc.sh); "
                  "the allocator hook falls back to the C library")
endif()
