#pragma once

#include <cstdint>
#include <string>

// The few host controls that benchmark and soak peers send as "python" scripts. The
// texts are plain Python for the demo host's nkhost module; the benchmark host runs
// the same texts without an interpreter through runBenchScript.
namespace nkBenchScripts {

std::string setFrameSize(std::int32_t width, std::int32_t height);
std::string setFramePhase(std::uint64_t phase);
std::string loadScene();
std::string clearScene();
std::string startController();
std::string stopController();

// Carries out a text made of the statements above, "import nkhost" and comment
// lines, separated by ';' or line ends, on the stand-in kernel. False, having done nothing, when any
// statement is not one of them.
bool runBenchScript(const char* text);

}  // namespace nkBenchScripts
