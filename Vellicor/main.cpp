// The Vellicor service program.
#include "VellicorModule.h"

int main(int argc, char** argv) {
    // Parts of the service built later fill the start-up steps here (VellicorSeams).
    CVellicorModule module;
    return module.WinMain(argc, argv);
}
