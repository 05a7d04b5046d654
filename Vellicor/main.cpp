// The Vellicor service program.
#include "ClientSeams.h"
#include "EventHandler.h"
#include "FenwickLibrary.h"
#include "KeyboardEmulation.h"
#include "MainDlg.h"
#include "VellicorModule.h"
#include "VellicorSeams.h"

int main(int argc, char** argv) {
    // The parts bound at start-up, in this one place: the client objects, the message
    // window, the event raisers, the video thread, keyboard emulation (which reads its
    // keys of "Config.xml" here, before the module) and the formatting engine.
    CKeyboardEmulation keyboard;
    CFenwickLibrary formatting;
    CClientSessions sessions;
    CMainDlg window;
    CEventRaisers raisers;
    CVideoThread video;
    VellicorSeams seams;
    seams.sessions = &sessions;
    seams.messageWindow = &window;
    seams.raisers = &raisers;
    seams.video = &video;
    seams.keyboard = &keyboard;
    seams.formatting = &formatting;
    CVellicorModule module(seams);
    return module.WinMain(argc, argv);
}
