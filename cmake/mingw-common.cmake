# Shared part of the mingw-w64 toolchains: TAVRO_MINGW_TRIPLE names the
# compiler (i686-w64-mingw32 or x86_64-w64-mingw32).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${TAVRO_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TAVRO_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${TAVRO_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The DLLs and kpxhost.exe must run with nothing but system DLLs beside them:
# the compiler's own libraries (libgcc, libstdc++ and, with the posix thread
# model, libwinpthread) are linked in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# GCC 12.2, as Debian's mingw-w64 has it, reports a false -Wrestrict inside
# libstdc++'s std::string operator+ when optimising (GCC bug 105651); the
# Linux builds keep the warning.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
