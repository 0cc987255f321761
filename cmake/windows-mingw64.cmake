# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 toolchain (the POSIX thread model, for
# std::thread). scripts/build-windows passes QUILLSONG_WINDOWS_PREFIX, the folder its cross-built
# libraries are installed into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLSONG_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUILLSONG_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLSONG_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLSONG_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${QUILLSONG_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUILLSONG_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

if(NOT QUILLSONG_WINDOWS_PREFIX AND DEFINED ENV{QUILLSONG_WINDOWS_PREFIX})
    set(QUILLSONG_WINDOWS_PREFIX $ENV{QUILLSONG_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLSONG_MINGW_TRIPLET} ${QUILLSONG_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${QUILLSONG_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the cross-built libraries, never at the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${QUILLSONG_WINDOWS_PREFIX}/lib/pkgconfig:${QUILLSONG_WINDOWS_PREFIX}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_EXECUTABLE /usr/bin/pkg-config CACHE FILEPATH "")

# Windows 10 is the oldest system served: wide-character APIs, the shell's app identifiers.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
