// A shared library opened where it is first needed (dlopen) instead of linked, so that a run that
// never needs it maps neither it nor the libraries it brings, and the functions taken from it.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace qel {

class SharedLibrary {
 public:
  // Opens `file` (it stays open for the rest of the process); `name` starts the error text.
  SharedLibrary(const char* file, std::string_view name) : name_(name) {
    handle_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      error_ = name_ + " could not be loaded: " + (why != nullptr ? why : file);
    }
  }

  // Sets `function` to the library's `symbol`; the first one missing is the error. Does nothing
  // once the library could not be opened.
  template <class F>
  void bind(F& function, const char* symbol) {
    if (handle_ == nullptr) return;
    function = reinterpret_cast<F>(::dlsym(handle_, symbol));
    if (function == nullptr && error_.empty()) error_ = name_ + " could not be loaded: no " + symbol;
  }

  // Opened, with every function bound so far found.
  bool whole() const { return error_.empty(); }
  // "<name> could not be loaded: <why>", or empty when whole.
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace qel
