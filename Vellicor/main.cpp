// The Vellicor service program.
#include "EventRaisers.h"
#include "MainDlg.h"
#include "VellicorModule.h"
#include "VellicorSeams.h"

int main(int argc, char** argv) {
    // The parts bound at start-up, in this one place: the client objects, the message
    // window, the event raisers and the video thread. Keyboard emulation and the
    // formatting engine are not built yet and stay empty; the service goes on without
    // them.
    CClientSessions sessions;
    CMainDlg window;
    CEventRaisers raisers;
    CVideoThread video;
    VellicorSeams seams;
    seams.sessions = &sessions;
    seams.messageWindow = &window;
    seams.raisers = &raisers;
    seams.video = &video;
    CVellicorModule module(seams);
    return module.WinMain(argc, argv);
}
