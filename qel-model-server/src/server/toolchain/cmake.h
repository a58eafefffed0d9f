// The external programs of the build-from-source road: curl and cmake, found on PATH.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "qel-model-server/src/error.h"

namespace qel::model_server {

MsResult<void> curl_check_installed();
// CMake must run and be at least 3.15.
MsResult<void> cmake_check_version();
// cmake -B build <args...> in `working_dir`, output captured.
MsResult<void> cmake_project_buildsystem(const std::filesystem::path& working_dir, const std::vector<std::string>& build_args);
// cmake --build build --config Release -j <cpus> -t llama-server, output on the program's streams.
MsResult<void> cmake_build_project(const std::filesystem::path& working_dir);
// The processors the process may run on (its CPU affinity), at least 1: the build's job count.
unsigned available_processors();

// The version check on the first line of `cmake --version` (exposed for tests).
bool cmake_version_ok(const std::string& version_output);

}  // namespace qel::model_server
