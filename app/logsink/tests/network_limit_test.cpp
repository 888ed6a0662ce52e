// Records that network input causes: a burst of each kind is written, the rest counted and summed up once per
// interval, each kind on its own.
#include "event_log_fixture.h"

#include <logsink/message.h>
#include <logsink/network_limit.h>

using namespace logsink_test;
using elog::network::record_kind_t;

TEST_F(EventLogTest, RecordsOfNetworkInputAreLimitedPerKindAndSummedUp) {
  for (int i = 0; i < 100; ++i)
    if (elog::network::admit(record_kind_t::unknown_spi)) TLogMessage(411).text("SPI: " + std::to_string(i));
  for (int i = 0; i < 30; ++i)
    if (elog::network::admit(record_kind_t::malformed_ike))
      add_log_message(nullptr, 0, ("malformed " + std::to_string(i)).c_str());
  // The daemon's own records are not limited by the flood.
  for (int i = 0; i < 20; ++i) add_log_message(nullptr, 0, ("own " + std::to_string(i)).c_str());

  const elog::network::record_counts_t spi = elog::network::counts(record_kind_t::unknown_spi);
  EXPECT_EQ(spi.written, elog::network::kBurst);
  EXPECT_EQ(spi.dropped, 100 - elog::network::kBurst);
  const elog::network::record_counts_t ike = elog::network::counts(record_kind_t::malformed_ike);
  EXPECT_EQ(ike.written, elog::network::kBurst);
  EXPECT_EQ(ike.dropped, 30 - elog::network::kBurst);
  EXPECT_EQ(elog::network::counts(record_kind_t::packet_check).written, 0u);

  // The summary is due a minute after the first drop; the service thread runs it now.
  onService([] { timers().runAll(); });
  const std::string text = waitForText("ATTENTION: 20 log messages about malformed or unexpected IKE messages");
  EXPECT_EQ(count(text, "\tLPSADB\tINVALID_SPI. SPI: "), static_cast<int>(elog::network::kBurst)) << text;
  EXPECT_EQ(count(text, "\tTODO\tmalformed "), static_cast<int>(elog::network::kBurst)) << text;
  EXPECT_EQ(count(text, "\tTODO\town "), 20) << text;
  EXPECT_EQ(count(text,
                  "\tWARN\tSYSTEM\tATTENTION: 90 log messages about unknown SPIs caused by network input have "
                  "not been written in the last 1 seconds: more than 10 a minute arrived"),
            1)
      << text;
  EXPECT_EQ(count(text, "log messages about received packets"), 0) << text;
}
