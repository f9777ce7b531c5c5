#pragma once

#include <cstdint>

// What our ends add to the wire, and how a peer learns of it. Our host's end writes
// its feature bits where only our ends look (a named object of the control block
// whose name carries kExtensionPrefix); our peer uses an extension only when the
// host's bits include it, and a wire-only host advertises nothing (0).
//
// An extension's keys all begin with kExtensionPrefix: no wire-only end sends such a
// key, so a wire-only reader drops them like any unknown key and the plain commands
// never change meaning.
constexpr const char* kExtensionPrefix = "nk.";

constexpr std::uint64_t kFeatureSharedFrames = 1;
constexpr std::uint64_t kFeatureCheckedScripts = 2;
constexpr std::uint64_t kFeatureFailureReplies = 4;
