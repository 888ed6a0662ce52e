// The IKE-over-TCP stream reader: prefix, framing, splitting, errors, and the ESP header.
#include <ike/tcp_stream.h>

#include <notifyhub/notifyhub.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Collected {
  std::vector<Bytes> messages;
};

void collect(void* context, uint8_t* message, uint16_t length) {
  static_cast<Collected*>(context)->messages.emplace_back(message, message + length);
  EM_FreeData(message);
}

Bytes frame(const Bytes& message) {
  const size_t length = message.size() + 2;
  Bytes out{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

Bytes prefixed(const std::vector<Bytes>& messages) {
  Bytes out(IKE_TCP_PREFIX, IKE_TCP_PREFIX + sizeof IKE_TCP_PREFIX);
  for (const Bytes& m : messages) {
    const Bytes f = frame(m);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Feeds the stream in pieces that end at the given cut positions; the error text or "".
std::string feed(IkeTcpStreamReader& reader, const Bytes& stream, const std::vector<size_t>& cuts, Collected& out) {
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    if (end < from) continue;
    const char* error = reader.read(stream.data() + from, end - from, collect, &out);
    if (error != nullptr) return error;
    from = end;
  }
  return "";
}

const std::vector<Bytes> kMessages = {
    {0, 0, 0, 0, 0x11, 0x22, 0x33},  // IKE behind the non-ESP marker
    {0xFF},                          // keep-alive
    {1, 2, 3},                       // ESP
    Bytes(300, 0xAB),                // longer than one length byte
};

TEST(IkeTcpStream, SplitAtEveryPositionGivesTheSameMessages) {
  const Bytes stream = prefixed(kMessages);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    IkeTcpStreamReader reader;
    Collected out;
    ASSERT_EQ(feed(reader, stream, {cut}, out), "") << "cut at " << cut;
    EXPECT_EQ(out.messages, kMessages) << "cut at " << cut;
    EXPECT_FALSE(reader.insideMessage());
  }
  // Byte by byte.
  IkeTcpStreamReader reader;
  Collected out;
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  ASSERT_EQ(feed(reader, stream, every, out), "");
  EXPECT_EQ(out.messages, kMessages);
}

TEST(IkeTcpStream, RandomStreamsAndSplits) {
  std::mt19937 rng(43);
  for (size_t round = 0; round < vt_test::cases(2000); ++round) {
    std::vector<Bytes> messages(rng() % 6);
    for (Bytes& m : messages) {
      m.resize(1 + rng() % (rng() % 8 == 0 ? 3000 : 40));
      for (uint8_t& b : m) b = static_cast<uint8_t>(rng());
    }
    const Bytes stream = prefixed(messages);
    std::vector<size_t> cuts(rng() % 8);
    for (size_t& c : cuts) c = rng() % (stream.size() + 1);
    std::sort(cuts.begin(), cuts.end());
    IkeTcpStreamReader reader;
    Collected out;
    ASSERT_EQ(feed(reader, stream, cuts, out), "");
    ASSERT_EQ(out.messages, messages) << "round " << round;
  }
}

TEST(IkeTcpStream, ErrorsEndTheStream) {
  struct Case {
    Bytes stream;
    const char* error;
  };
  const Bytes prefix(IKE_TCP_PREFIX, IKE_TCP_PREFIX + sizeof IKE_TCP_PREFIX);
  auto with = [&](Bytes tail) {
    Bytes s = prefix;
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
  };
  const std::vector<Case> cases = {
      {{'I', 'K', 'E', 'T', 'C', 'Q'}, "no IKETCP prefix"},
      {{'X'}, "no IKETCP prefix"},
      {with({0, 0}), "invalid message length"},
      {with({0, 1}), "invalid message length"},
      {with({0, 2}), "invalid message length"},
  };
  for (const Case& c : cases) {
    IkeTcpStreamReader reader;
    Collected out;
    EXPECT_EQ(feed(reader, c.stream, {}, out), c.error);
    // Nothing more is taken once broken.
    const uint8_t more[] = {0, 3, 0xFF};
    EXPECT_NE(reader.read(more, sizeof more, collect, &out), nullptr);
  }
}

TEST(IkeTcpStream, OutgoingSideExpectsNoPrefix) {
  IkeTcpStreamReader reader(IkeTcpStreamReader::READ_LENGTH);
  Collected out;
  const Bytes f = frame({0, 0, 0, 0, 9});
  ASSERT_EQ(reader.read(f.data(), 3, collect, &out), nullptr);
  EXPECT_TRUE(reader.insideMessage());
  ASSERT_EQ(reader.read(f.data() + 3, f.size() - 3, collect, &out), nullptr);
  ASSERT_EQ(out.messages.size(), 1u);
  // A half-read length counts as inside a message.
  ASSERT_EQ(reader.read(f.data(), 1, collect, &out), nullptr);
  EXPECT_TRUE(reader.insideMessage());
}

TEST(IkeTcpStream, IdleRestartsWithEachMessage) {
  IkeTcpStreamReader reader;
  Collected out;
  reader.idle = 7;
  const Bytes stream = prefixed({});
  ASSERT_EQ(reader.read(stream.data(), stream.size(), collect, &out), nullptr);
  EXPECT_EQ(reader.idle.load(), 0u);
  reader.idle = 9;
  const Bytes f = frame({1});
  ASSERT_EQ(reader.read(f.data(), 2, collect, &out), nullptr);
  EXPECT_EQ(reader.idle.load(), 0u);
  // The next frame starts with its first length byte, however long after the last one.
  ASSERT_EQ(reader.read(f.data() + 2, 1, collect, &out), nullptr);
  reader.idle = 9;
  ASSERT_EQ(reader.read(f.data(), 1, collect, &out), nullptr);
  EXPECT_EQ(reader.idle.load(), 0u);
}

TEST(IkeTcpStream, MessageKinds) {
  struct Case {
    Bytes message;
    bool ike;
  };
  const std::vector<Case> cases = {
      {{0xFF}, true},     {{0xFE}, false},       {{0, 0, 0, 0}, true},  {{0, 0, 0, 0, 1}, true},
      {{0, 0, 0}, false}, {{0, 0, 0, 1}, false}, {{1, 0, 0, 0}, false}, {{0xFF, 0xFF}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ike_tcp_message_is_ike(c.message.data(), c.message.size()), c.ike);
}

TEST(IkeTcpStream, EspHeader) {
  uint8_t header[20];
  ike_tcp_esp_header(header, 0x0A000002, 0xC0A80101, 3);
  const uint8_t expected[20] = {0x45, 0, 0, 23, 0, 0, 0, 0, 128, 50, 0, 0, 10, 0, 0, 2, 192, 168, 1, 1};
  EXPECT_EQ(Bytes(header, header + 20), Bytes(expected, expected + 20));
  ike_tcp_esp_header(header, 1, 2, IKE_TCP_MAX_ESP);
  EXPECT_EQ(header[2] << 8 | header[3], 65535);
}

}  // namespace
