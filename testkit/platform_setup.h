// The platform set up for one process of a test, fuzz target or benchmark.
#pragma once

namespace testkit {

// Gives this process a namespace of its own ("<prefix><pid>"), so that parallel runs never
// share a system-wide table, with the namespace's areas removed at start and at exit;
// loads modules from $VURO_MODULE_PATH when set, else from this build's module folder; and
// takes tones without waiting for them (a Video 1 palette change sounds 800 ms, an unknown
// Cinepak chunk 100 ms). Call before the first module is loaded.
void UseOwnPlatform(const char* prefix);

// This build's module folder.
const char* BuildModuleDir();

}  // namespace testkit
