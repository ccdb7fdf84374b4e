#pragma once

// Waiting in tests without guessing at times: QTest::qWaitFor for a
// condition that must come true, and drainEvents() before checking that
// something did NOT happen. A fixed sleep passes when the event is merely
// late; draining delivers everything already on its way, however slow the
// machine.

// Delivers every event posted so far, deferred deletions included, and the
// events those deliveries post in turn (a few rounds deep).
void drainEvents();
