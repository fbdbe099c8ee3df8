#include "tests/support/Capture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {
bool g_active = false;
std::string g_interrupted;  // what a capture held when a failure ended it
}  // namespace

void CaptureStdout() {
  if (g_active) (void)CapturedStdout();
  g_interrupted.clear();
  fflush(stdout);
  testing::internal::CaptureStdout();
  g_active = true;
}

std::string CapturedStdout() {
  std::string text;
  text.swap(g_interrupted);
  if (g_active) {
    fflush(stdout);
    text += testing::internal::GetCapturedStdout();
    g_active = false;
  }
  return text;
}

void InterruptCapture() {
  if (!g_active) return;
  std::string text = CapturedStdout();
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
  g_interrupted = std::move(text);
}
