// Setting and clearing this process's environment variables in tests, on POSIX and
// Windows alike.
#pragma once

#include <cstdlib>
#include <string>

namespace orv::test {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable on Windows
#else
  ::unsetenv(name);
#endif
}

}  // namespace orv::test
