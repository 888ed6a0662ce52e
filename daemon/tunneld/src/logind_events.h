#pragma once
// Sleep and shutdown announcements of the login manager (logind) over the system bus: message 8 before a
// suspend, 9 after the resume, 11 before a shutdown, which then stops the daemon like a stop request.

// Listens on a thread of its own; false when there is no system bus (the daemon runs on without the events).
bool logind_events_start();
void logind_events_stop();
