/*
 * Puts together in memory a zip that passes for a Python distribution, with the wanted pip exit
 * code written into its script.
 */
#include "support/fake_python.hpp"

#include "support/archives.hpp"
#include "support/fault_server.hpp"

namespace orbitane::test {

std::string fake_python_archive(int pip_exit) {
  // The log path comes from $0, so calls are found beside the script whatever the working
  // directory.
  std::string script =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/python.calls\"\n"
      "case \"$1\" in *get-pip.py) echo 'pip out'; echo 'pip err' >&2; exit " +
      std::to_string(pip_exit) + ";; esac\nexit 0\n";
  return make_zip({
      {"python.exe", script, 0755},
      {"python310._pth", "python310.zip\n.\n\n# Uncomment to run site.main() automatically\n#import site\n"},
      {"Lib/", ""},
      {"python310.zip", Resource::pattern(5'300'000).whole()},
  });
}

}  // namespace orbitane::test
