// The topology-change thread of a Bluetooth scanner whose event set-up succeeded: it
// takes the topology changes the scanner's reader queued (m_lstTopologyEvents, each a
// context address) in order, keeps the scanner's cascade tree up to date and tells the
// service of every scanner that joins or leaves, one topology block per scanner.
//
// A scanner that joins: the thread takes the scanner's tunnel (m_bIsTunneledForCommand,
// 6 s at most, waiting without the command lock) and then the command lock, tunnels to
// the slot the change names, reads whatever is there into a fresh record and puts it in
// the slot under m_crsCascadedDevices (an other scanner found in a present slot is
// announced gone first), announces it and its own cascade, and breaks the tunnel down
// before it gives the tunnel back. A change whose tunnel stays busy goes to the back of
// the queue and is tried again after a pause. A scanner that leaves: it and everything
// behind it are announced gone, children first.
//
// Changes keep context addresses, never record pointers: the records are looked up when
// a change is handled, under m_crsCascadedDevices, which is never held across an
// exchange. Context addresses deeper than a context reaches, and hops outside 1 to 8,
// are dropped.
//
// The thread is the scanner's m_TopologyThread: its stop event is seen by every wait
// and pause; removal and unload stop it and join it (bounded) before the scanner goes.
#pragma once

class CSSIScanner;

// Starts the scanner's topology-change thread; false when it cannot start.
bool StartTopologyThread(CSSIScanner& scanner);
// Stops it and joins it; false when it did not end within the bound (the scanner must
// then not be freed). Queued changes are dropped.
bool StopTopologyThread(CSSIScanner& scanner);
