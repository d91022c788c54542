# The Windows build: the driver's core over platform/windows, do418z.dll with
# its module definition file and import library, and the Windows test
# programs. The virtual scanner, the front ends and the Linux tests are not
# built here; the Windows tests reach a do418z-simd of the Linux build over
# loopback TCP.

# Only system DLLs at run time: the C++ runtime, libgcc and winpthreads go
# into the image.
set(DO418Z_WINDOWS_STATIC -static -static-libgcc -static-libstdc++)

add_library(do418z_core STATIC ${DO418Z_CORE_SOURCES})
target_include_directories(do418z_core PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include ${DO418Z_PLATFORM_DIR})
target_compile_options(do418z_core PRIVATE ${DO418Z_WARNINGS})

set(DO418Z_DEF ${DO418Z_PLATFORM_DIR}/do418z.def)
add_library(do418z SHARED ${DO418Z_PLATFORM_DIR}/library_entry.cpp ${DO418Z_DEF})
target_compile_options(do418z PRIVATE ${DO418Z_WARNINGS})
target_link_libraries(do418z PRIVATE -Wl,--whole-archive do418z_core -Wl,--no-whole-archive user32)
target_link_options(do418z PRIVATE ${DO418Z_WINDOWS_STATIC} -Wl,--no-undefined)
# do418z.dll, and libdo418z.dll.a beside it as the import library.
set_target_properties(do418z PROPERTIES PREFIX "" OUTPUT_NAME do418z
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${DO418Z_DEF})

# The Windows test programs: small self-checking programs that end with a
# "N passed, N failed" line.
file(GLOB DO418Z_WINDOWS_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*_test.cpp)
foreach(src ${DO418Z_WINDOWS_TESTS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/windows)
  target_compile_options(${name} PRIVATE ${DO418Z_WARNINGS})
  target_link_libraries(${name} PRIVATE ws2_32)
  target_link_options(${name} PRIVATE ${DO418Z_WINDOWS_STATIC})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(${name} do418z)
endforeach()
