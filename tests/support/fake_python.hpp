#pragma once
// A stand-in for the embeddable Python distribution: a zip over 5 MiB whose python.exe is a shell
// script that appends each command line to "python.calls" beside itself and ends with code 0 (or
// with `pip_exit` for the get-pip run, after writing "pip out" and "pip err"), a python310._pth
// with its "#import site" line, and padding standing for the standard library.
#include <string>

namespace orbitane::test {

std::string fake_python_archive(int pip_exit = 0);

// A stand-in for get-pip.py.
inline constexpr const char* kFakeGetPip = "print('installing pip')\n";

}  // namespace orbitane::test
