// Captures standard output, where the log goes, for a test that reads its log lines.
//
// gtest's own capture cannot be used with assertions inside it: a failure printed while the
// capture runs goes into the captured text and is lost with it, and an ASSERT that returns early
// leaves the capture running, so that the next capture aborts the whole binary. This one is ended
// by the test main before a failure is printed (what it had captured is printed first, so the
// failure keeps its context) and after every test, so a test may assert wherever it likes.
#pragma once

#include <string>

// Starts capturing standard output. A capture still running is ended first.
void CaptureStdout();
// Ends the capture and returns what was written since it started. After an interruption by a
// failure it returns what was captured until then; without a capture, an empty text.
std::string CapturedStdout();
// Ends a running capture and prints what it held; nothing without one. The test main calls it.
void InterruptCapture();
