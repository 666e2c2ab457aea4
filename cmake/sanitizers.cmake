# Sanitizer builds are ordinary build types, so CI and developers pick them with
# -DCMAKE_BUILD_TYPE=Asan or =Tsan. These are cache defaults only: a value a
# user set on the command line or in the cache stays as they set it.
set(_san_common "-O1 -g -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_ASAN "${_san_common} -fsanitize=address,undefined -fno-sanitize-recover=all"
  CACHE STRING "C++ flags of the AddressSanitizer + UndefinedBehaviorSanitizer build")
set(CMAKE_C_FLAGS_ASAN "${CMAKE_CXX_FLAGS_ASAN}"
  CACHE STRING "C flags of the AddressSanitizer + UndefinedBehaviorSanitizer build")
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined"
  CACHE STRING "Executable link flags of the Asan build")
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "-fsanitize=address,undefined"
  CACHE STRING "Shared-library link flags of the Asan build")
set(CMAKE_CXX_FLAGS_TSAN "${_san_common} -fsanitize=thread"
  CACHE STRING "C++ flags of the ThreadSanitizer build")
set(CMAKE_C_FLAGS_TSAN "${CMAKE_CXX_FLAGS_TSAN}"
  CACHE STRING "C flags of the ThreadSanitizer build")
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread"
  CACHE STRING "Executable link flags of the Tsan build")
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread"
  CACHE STRING "Shared-library link flags of the Tsan build")
