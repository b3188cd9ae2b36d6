# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread
# model: the win32 model has no std::mutex or std::thread).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DLUMIVEX_WINDOWS_DEPS=<prefix> ...
#
# LUMIVEX_WINDOWS_DEPS is the prefix into which scripts/build-windows builds the
# libraries Debian ships only for Linux. Tests run under Wine when it is there.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMIVEX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMIVEX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMIVEX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMIVEX_MINGW_TRIPLET}-windres)

set(LUMIVEX_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows builds of the dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${LUMIVEX_MINGW_TRIPLET} ${LUMIVEX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the Windows builds, never the host's .pc files.
if(LUMIVEX_WINDOWS_DEPS)
    set(ENV{PKG_CONFIG_LIBDIR} "${LUMIVEX_WINDOWS_DEPS}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Winsock beside the usual Windows libraries (shell32 for opening URLs, ole32
# for the shell's COM set-up).
set(CMAKE_CXX_STANDARD_LIBRARIES
    "-lws2_32 -liphlpapi -lkernel32 -luser32 -lshell32 -lole32 -luuid -ladvapi32"
    CACHE STRING "Libraries linked into every C++ target")

find_program(LUMIVEX_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(LUMIVEX_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMIVEX_WINE})
endif()
