# The gRPC and protobuf stack linked from Debian's static archives (libgrpc++-dev, libgrpc-dev,
# libprotobuf-dev, libabsl-dev, libre2-dev, libc-ares-dev) rather than its ~75 shared libraries.
# Loaded as shared objects they were most of the headless program's start-up: every one of their
# symbol relocations was looked up at launch across the whole list of 130 libraries. Linked in,
# the linker resolves them once. Every target of ours uses these two targets, never gRPC::grpc++
# or protobuf::libprotobuf, so a process never holds two copies of the stack (two descriptor
# pools, two gRPC cores). QEL_STATIC_GRPC=OFF links the shared libraries as before.
option(QEL_STATIC_GRPC "Link gRPC, protobuf and abseil from their static archives" ON)

find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

add_library(qel_protobuf INTERFACE)
add_library(qel_grpc INTERFACE)

if(QEL_STATIC_GRPC)
  set(_qel_grpc_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  if(NOT CMAKE_LIBRARY_ARCHITECTURE)
    set(_qel_grpc_libdir /usr/lib/x86_64-linux-gnu)
  endif()
  set(_qel_grpc_archives "")
  foreach(lib grpc++ grpc gpr upb address_sorting re2 cares)
    set(path ${_qel_grpc_libdir}/lib${lib}.a)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "QEL_STATIC_GRPC: ${path} is missing (scripts/install-deps.sh installs it)")
    endif()
    list(APPEND _qel_grpc_archives ${path})
  endforeach()
  file(GLOB _qel_absl_archives ${_qel_grpc_libdir}/libabsl_*.a)
  if(NOT _qel_absl_archives)
    message(FATAL_ERROR "QEL_STATIC_GRPC: no libabsl_*.a in ${_qel_grpc_libdir} (libabsl-dev)")
  endif()
  set(_qel_protobuf_archive ${_qel_grpc_libdir}/libprotobuf.a)
  if(NOT EXISTS ${_qel_protobuf_archive})
    message(FATAL_ERROR "QEL_STATIC_GRPC: ${_qel_protobuf_archive} is missing (libprotobuf-dev)")
  endif()

  target_include_directories(qel_protobuf INTERFACE ${Protobuf_INCLUDE_DIRS})
  target_link_libraries(qel_protobuf INTERFACE ${_qel_protobuf_archive} ZLIB::ZLIB Threads::Threads)
  # The archives call one another in both directions, so the linker rescans them as a group. zlib
  # is named right behind the group as well: CMake lists ZLIB::ZLIB once, wherever another target
  # first asked for it, which can be before the archives that need it.
  target_link_libraries(qel_grpc INTERFACE
    "$<LINK_GROUP:RESCAN,${_qel_grpc_archives},${_qel_absl_archives}>" -lz
    qel_protobuf OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads atomic rt ${CMAKE_DL_LIBS})
else()
  target_link_libraries(qel_protobuf INTERFACE protobuf::libprotobuf)
  target_link_libraries(qel_grpc INTERFACE gRPC::grpc++ protobuf::libprotobuf)
endif()
