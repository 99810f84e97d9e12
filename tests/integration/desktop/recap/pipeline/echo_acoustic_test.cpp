// The echo canceller on an acoustic path (speaker output fed back into the microphone through
// a 40 ms loopback): at least 10 dB of echo return loss enhancement on far-end-only speech.
// bench/desktop/recap_echo_acoustic.cpp reports the figures against the goals.
#include <gtest/gtest.h>

#include <iostream>

#include "integration/desktop/recap/pipeline/echo_acoustic.h"

namespace norvu::recap {
namespace {

TEST(RecapEchoAcoustic, SessionCancelsTheEchoOfTheFarEnd) {
  const auto on = test::measure_acoustic_echo(true);
  ASSERT_TRUE(on.error.empty()) << on.error;
  std::cout << "ERLE " << on.erle_db << " dB, double talk " << on.double_talk_db << " dB\n";
  EXPECT_GE(on.erle_db, 10.0);
}

}  // namespace
}  // namespace norvu::recap
