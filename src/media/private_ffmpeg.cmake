# The audio decoder's private FFmpeg: static, position-independent libraries
# built from Debian's FFmpeg source with only the container readers, parsers
# and decoders the module reads, by tools/build_ffmpeg.sh (run from
# tools/setup.sh). The system's shared FFmpeg is never used in its place: it
# holds hundreds of decoders and readers that untrusted bytes would reach.
set(WKZ_FFMPEG_ROOT "${CMAKE_SOURCE_DIR}/build/third_party/ffmpeg" CACHE PATH
    "Install prefix of the private FFmpeg")
set(wkz_ffmpeg_libraries)
foreach(name avformat avcodec swresample avutil)
  find_library(WKZ_FFMPEG_${name}_LIBRARY NAMES lib${name}.a PATHS ${WKZ_FFMPEG_ROOT}/lib NO_DEFAULT_PATH)
  if(NOT WKZ_FFMPEG_${name}_LIBRARY)
    message(FATAL_ERROR "the private FFmpeg is not built (no lib${name}.a under ${WKZ_FFMPEG_ROOT}/lib): "
                        "run tools/build_ffmpeg.sh (tools/setup.sh runs it)")
  endif()
  list(APPEND wkz_ffmpeg_libraries ${WKZ_FFMPEG_${name}_LIBRARY})
endforeach()
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_library(WKZ_LIBM m REQUIRED)
add_library(wkz_private_ffmpeg INTERFACE)
# Before the system's include directories, where Debian's FFmpeg headers may
# also be installed.
target_include_directories(wkz_private_ffmpeg SYSTEM BEFORE INTERFACE ${WKZ_FFMPEG_ROOT}/include)
# Listed in link order: each library uses only those after it.
target_link_libraries(wkz_private_ffmpeg INTERFACE ${wkz_ffmpeg_libraries} ZLIB::ZLIB ${WKZ_LIBM} Threads::Threads)
message(STATUS "audio decoding: private FFmpeg (${WKZ_FFMPEG_ROOT})")
# The wheel carries FFmpeg's code, so it carries its licence (LGPL 2.1 or
# later) and Debian's copyright notes beside the module.
install(FILES ${WKZ_FFMPEG_ROOT}/COPYING.LGPLv2.1 ${WKZ_FFMPEG_ROOT}/LICENSE.md ${WKZ_FFMPEG_ROOT}/debian-copyright
        DESTINATION wkz_renderers/licenses/ffmpeg)
