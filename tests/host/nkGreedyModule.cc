// A module that asks its host for a service the real host does not have: the script
// runner that also hands back a failed script's account. A strict host must refuse it.
#include <string>

class nkScript {
 public:
  static bool run(const char* text, std::string& failure);
};

namespace {

const bool ranAtLoad = [] {
  std::string failure;
  return nkScript::run("pass", failure);
}();

}  // namespace
