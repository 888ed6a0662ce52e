#pragma once
// The daemon's timed-callback list: callbacks due at whole-second times, run by the service thread's main
// loop. Entries live in their owners' records (the event log keeps its own), so the list never allocates.
#include <logsink/elog.h>

#include <cstdint>

// One entry: its link is -1 while it is in no list; the callback gets the entry's own address.
using TimedCallback = _elog_timer_record;

// The list's clock: seconds since 1970.
using TimedClock = int64_t (*)();
// The system's clock.
int64_t timed_system_clock();

// Empties the list and takes the clock its due times are read on (false without one).
bool timed_list_init(TimedClock now);
void timed_list_destroy();

// Queues the entry at the due time (seconds since 1970) after every entry due at the same time or earlier.
// False when it is queued already (its due time is left as it was).
bool timed_schedule(TimedCallback* entry, int64_t due);
bool timed_schedule_in(TimedCallback* entry, uint32_t seconds);
bool timed_reschedule(TimedCallback* entry);
// Unlinks a queued entry; does not see the entries a running pass has taken.
bool timed_cancel(TimedCallback* entry);
// As timed_cancel, after a running pass has ended. Never from inside a callback.
bool timed_cancel_wait(TimedCallback* entry);
// Runs every entry that is due and returns the seconds to wait for the next one (3600 with none).
int32_t timed_run_due();

// What the main loop is woken with when the list changes outside a pass (set by the shell).
void timed_set_waker(void (*wake)());

// The table handed to the event log: {timed_reschedule, timed_schedule_in, timed_cancel_wait}.
const _elog_timer_callbacks* timed_callbacks_for_elog();
