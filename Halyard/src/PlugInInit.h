// The plug-in's start (the Init export, declared with the other exports) and its unload.
#pragma once

// Unload, in order: the listener and the command worker stopped, the removals under way
// finished, then every scanner released (its threads and download stopped, the commands
// on it ended) and freed.
void ShutdownPlugIn();
