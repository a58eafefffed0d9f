# Stand-in Dashboard gRPC server for client tests.
find_package(gRPC CONFIG REQUIRED)
add_library(qel_fake_dashboard STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_dashboard.cpp)
qel_own_target(qel_fake_dashboard)
target_include_directories(qel_fake_dashboard PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qel_fake_dashboard PUBLIC gRPC::grpc++)
