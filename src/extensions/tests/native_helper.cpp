// A native helper for the tests, steered by its arguments, which it acts on in order after
// reading its whole standard input (the request):
//   --echo            print {"ok":true,"result":{"request":<input>,"args":[...],"cwd":<folder>}}
//   --out TEXT        print TEXT on standard output as it is
//   --err TEXT        print TEXT on standard error as it is
//   --record FILE     write the request to FILE
//   --pid-file FILE   write the own process id to FILE
//   --detach FILE     start a process that leaves the group, keeps the output pipes open, writes
//                     its id to FILE and sleeps 30 s
//   --flood N         print N bytes of "x"
//   --sleep-ms N      sleep
//   --signal N        raise the signal
//   --exit N          exit with the code (0 when no argument says otherwise)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

int main(int argc, char** argv) {
  const std::string request((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  int code = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (flag == "--echo") {
      char cwd[4096];
      nlohmann::json result = {{"request", request},
                               {"args", std::vector<std::string>(argv + 1, argv + argc)},
                               {"cwd", getcwd(cwd, sizeof cwd) ? cwd : ""}};
      std::cout << nlohmann::json{{"ok", true}, {"result", result}}.dump();
      continue;
    }
    ++i;
    if (flag == "--out") {
      std::cout << value;
    } else if (flag == "--err") {
      std::cerr << value;
    } else if (flag == "--record") {
      write_file(value, request);
    } else if (flag == "--pid-file") {
      write_file(value, std::to_string(getpid()));
    } else if (flag == "--detach") {
      std::cout.flush();
      if (fork() == 0) {
        setsid();
        write_file(value, std::to_string(getpid()));
        std::this_thread::sleep_for(std::chrono::seconds(30));
        _exit(0);
      }
    } else if (flag == "--flood") {
      const std::string block(65536, 'x');
      for (long long left = std::stoll(value); left > 0; left -= static_cast<long long>(block.size())) {
        std::cout.write(block.data(), static_cast<std::streamsize>(std::min<long long>(left, block.size())));
      }
    } else if (flag == "--sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(value)));
    } else if (flag == "--signal") {
      std::cout.flush();
      std::cerr.flush();
      raise(std::stoi(value));
    } else if (flag == "--exit") {
      code = std::stoi(value);
    }
  }
  std::cout.flush();
  return code;
}
