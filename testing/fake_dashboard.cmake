# Stand-in Dashboard gRPC server for client tests.
find_package(gRPC CONFIG REQUIRED)
add_library(qel_fake_dashboard STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_dashboard.cpp)
qel_own_target(qel_fake_dashboard)
target_include_directories(qel_fake_dashboard PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qel_fake_dashboard PUBLIC qel_grpc)

# Hand-made HTTP/2 replies (libnghttp2) for the replies a gRPC server never sends.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
add_library(qel_raw_grpc_dashboard STATIC ${CMAKE_CURRENT_LIST_DIR}/raw_grpc_dashboard.cpp)
qel_own_target(qel_raw_grpc_dashboard)
target_include_directories(qel_raw_grpc_dashboard PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qel_raw_grpc_dashboard PRIVATE PkgConfig::NGHTTP2 Threads::Threads)

# A grpc++ server with nothing in front of it, the comparison for the dashboard server's tests
# and benchmarks.
add_library(qel_bare_grpc_server STATIC ${CMAKE_CURRENT_LIST_DIR}/bare_grpc_server.cpp)
qel_own_target(qel_bare_grpc_server)
target_include_directories(qel_bare_grpc_server PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qel_bare_grpc_server PUBLIC qel_grpc PRIVATE qel_dashboard_proto)
