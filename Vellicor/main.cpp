// The Vellicor service program.
#include "VellicorModule.h"
#include "VellicorSeams.h"

int main(int argc, char** argv) {
    // The parts bound at start-up, in this one place. None is built yet: the client
    // objects, the message window, the event raisers and the video thread, keyboard
    // emulation and the formatting engine all stay empty, and the service goes on
    // without them.
    VellicorSeams seams;
    CVellicorModule module(seams);
    return module.WinMain(argc, argv);
}
