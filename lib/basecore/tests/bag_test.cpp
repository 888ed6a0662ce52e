// Bag: exact byte layouts, reads and their failures, blocks, editing, and mutated input.
#include <basecore/bag.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const Bag& b) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(b.getData()),
                              reinterpret_cast<const uint8_t*>(b.getData()) + b.getSize());
}

}  // namespace

TEST(Bag, TypedLayouts) {
  struct Case {
    const char* name;
    void (*write)(Bag&);
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"char+long",
       [](Bag& b) {
         b.putChar('a');
         b.putLong(1);
       },
       {0x61, 0, 0, 0, 1, 0, 0, 0}},
      {"bool+short", [](Bag& b) { b << true << short(-2); }, {1, 0, 0xFE, 0xFF}},
      {"uchar+ushort+ulong",
       [](Bag& b) { b << (unsigned char)0xAB << (unsigned short)0x1234 << 0x01020304u; },
       {0xAB, 0, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01}},
      {"longlong at 8",
       [](Bag& b) {
         b.putData("xyz", 3);
         b.putLongLong(-1);
       },
       {'x', 'y', 'z', 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"double", [](Bag& b) { b << 1.0; }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"int64 via long", [](Bag& b) { b << 'q' << int64_t(2); }, {'q', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"null text", [](Bag& b) { b << static_cast<const char*>(nullptr); }, {0}},
      {"texts",
       [](Bag& b) { b << "ab" << std::string("c") << ChArr() << CharVector("d"); },
       {'a', 'b', 0, 'c', 0, 0, 'd', 0}},
      {"nz",
       [](Bag& b) {
         b.putStringNZ("ab");
         b.putStringNZ(ChPair("cd", 1));
         b.putStringNZ(std::string("e"));
       },
       {'a', 'b', 'c', 'e'}},
      {"slice", [](Bag& b) { b << 'x' << ChPair("hi"); }, {'x', 0, 0, 0, 2, 0, 0, 0, 'h', 'i'}},
      {"string list",
       [](Bag& b) {
         StringVector v;
         v.append("ab");
         v.append(static_cast<const char*>(nullptr));
         b << v;
       },
       {2, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0}},
      {"inner bag",
       [](Bag& b) {
         Bag inner("xyz", 3);
         b << 'k' << inner;
       },
       {'k', 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 'z'}},
      {"time", [](Bag& b) { b << BagTime((int64_t(1) << 32) + 5); }, {5, 0, 0, 0}},
      {"block",
       [](Bag& b) {
         b << 'a';
         int s = b.markBeginOfBlock();
         b << "xy";
         b.markEndOfBlock(s);
       },
       {'a', 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 0}},
      {"aligned data",
       [](Bag& b) {
         b << 'a';
         b.putDataAligned("12", 2, 8);
       },
       {'a', 0, 0, 0, 0, 0, 0, 0, '1', '2'}},
  };
  for (const auto& c : cases) {
    Bag b;
    c.write(b);
    EXPECT_EQ(bytes(b), c.expected) << c.name;
    EXPECT_EQ(b.tell(), b.getSize()) << c.name;
  }
}

TEST(Bag, RoundTripsAndTime) {
  Bag b;
  StringVector list;
  list.append("one");
  list.append(static_cast<const char*>(nullptr));
  list.append("");
  b << true << 'c' << short(-3) << 7 << 8u << int64_t(-9) << uint64_t(10) << 2.5 << BagTime((int64_t(1) << 32) + 5)
    << "text" << ChPair("slice") << list;
  b.toBegin();
  bool v1;
  char v2;
  short v3;
  int v4;
  unsigned v5;
  long v6;
  unsigned long v7;
  double v8;
  BagTime t;
  std::string s;
  ChPair p;
  StringVector back;
  back.append("stale");
  b >> v1 >> v2 >> v3 >> v4 >> v5 >> v6 >> v7 >> v8 >> t >> s >> p >> back;
  EXPECT_TRUE(v1);
  EXPECT_EQ(v2, 'c');
  EXPECT_EQ(v3, -3);
  EXPECT_EQ(v4, 7);
  EXPECT_EQ(v5, 8u);
  EXPECT_EQ(v6, -9);
  EXPECT_EQ(v7, 10u);
  EXPECT_EQ(v8, 2.5);
  EXPECT_EQ(t.time, 5);
  EXPECT_EQ(s, "text");
  EXPECT_EQ(p.std(), "slice");
  ASSERT_EQ(back.getCount(), 3);
  EXPECT_STREQ(back[0], "one");
  EXPECT_EQ(back[1], nullptr);
  EXPECT_STREQ(back[2], "");
  EXPECT_TRUE(b.end());

  Bag n;
  n << static_cast<const char*>(nullptr);
  n.toBegin();
  std::string empty = "stale";
  n.getString(empty);
  EXPECT_EQ(empty, "");
}

TEST(Bag, WritesCutWhatFollows) {
  Bag b;
  std::vector<char> hundred(100, 'x');
  b.putData(hundred.data(), 100);
  b.to(0);
  b.putLong(7);
  EXPECT_EQ(b.getSize(), 4);
  Bag c;
  c.putData("abc", 3);
  c.putLongLong(1);
  EXPECT_EQ(c.getSize(), 16);
  for (int i = 3; i < 8; ++i) EXPECT_EQ(c.getData()[i], 0);
  // Moving back keeps the old bytes of an alignment gap.
  Bag d;
  d.putData("abcdefgh", 8);
  d.to(1);
  d.putLong(0);
  EXPECT_EQ(bytes(d), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 0, 0, 0, 0}));
  std::string big(5000, 'q');
  Bag f;
  f.putFormatStringNZ("%s", big.c_str());
  EXPECT_EQ(f.getSize(), 4096);
  f.putFormatStringNZ("%d", 12);
  EXPECT_EQ(f.getSize(), 4098);
}

TEST(Bag, ReadFailuresThrow) {
  Bag three("abc", 3);
  EXPECT_THROW(three.getLong(), Bag::Exception);
  EXPECT_EQ(three.tell(), 0);
  three.to(1);
  EXPECT_THROW(three.getShort(), Bag::Exception);
  EXPECT_EQ(three.tell(), 2);  // left at its aligned position
  three.toBegin();
  EXPECT_THROW(three.getStringPtr(), Bag::Exception);  // no NUL before size
  EXPECT_THROW(three.getDataPtr(-1), Bag::Exception);
  EXPECT_THROW(three.getDataPtr(4), Bag::Exception);
  three.to(-4);
  EXPECT_THROW(three.getChar(), Bag::Exception);
  EXPECT_THROW(three.putChar('x'), Bag::Exception);

  Bag slice;
  slice.putULong(100);
  slice.putData("ab", 2);
  slice.toBegin();
  ChPair p;
  EXPECT_THROW(slice >> p, Bag::Exception);
  Bag list;
  list.putULong(0xFFFFFFFFu);  // a forged count
  list.putULong(2);
  list.putData("a", 1);
  list.toBegin();
  StringVector v;
  EXPECT_THROW(list >> v, Bag::Exception);
  EXPECT_EQ(v.getCount(), 1);  // the elements read so far stay
  Bag inner;
  inner.putULong(9);
  inner.toBegin();
  Bag target("zz", 2);
  EXPECT_THROW(inner >> target, Bag::Exception);
  EXPECT_EQ(target.getSize(), 0);
}

TEST(Bag, InnerBags) {
  Bag outer;
  Bag content("hello", 5);
  outer << content << Bag();
  outer.toBegin();
  Bag a("old data", 8), b;
  outer >> a >> b;
  EXPECT_EQ(a, content);
  EXPECT_EQ(a.tell(), 0);
  EXPECT_TRUE(b.empty());
  outer << outer;  // itself
  EXPECT_EQ(outer.getSize(), 16 + 4 + 16);
}

TEST(Bag, Blocks) {
  Bag b;
  int s = b.markBeginOfBlock();
  b << 1 << 2;
  b.markEndOfBlock(s);
  b << 3;
  b.toBegin();
  int prev = b.beginBlock();
  EXPECT_EQ(b.getSize(), 12);
  EXPECT_EQ(b.getLong(), 1);
  EXPECT_THROW(b.endBlock(prev), Bag::Exception);  // bytes left
  b.passBlock(prev);
  EXPECT_EQ(b.getLong(), 3);

  b.toBegin();
  prev = b.beginBlock();
  b.getLong();
  b.getLong();
  EXPECT_THROW(b.getLong(), Bag::Exception);  // reads cannot pass the block
  b.to(12);
  b.endBlock(prev);
  EXPECT_EQ(b.getSize(), 16);

  Bag forged;
  forged.putULong(5);
  forged.putChar('x');
  forged.toBegin();
  EXPECT_THROW(forged.beginBlock(), Bag::Exception);
}

TEST(Bag, CapacityAndOwnership) {
  Bag b;
  b.putData("abcdef", 6);
  EXPECT_EQ(b.getBufferSize(), 16);
  EXPECT_THROW(b.truncateTo(7), Bag::Exception);
  b.truncateTo(2);
  EXPECT_EQ(b.getSize(), 2);
  EXPECT_EQ(b.tell(), 2);
  b.truncateTo(0);
  EXPECT_EQ(b.getBufferSize(), 16);
  b.putData("abcdef", 6);
  b.pack();
  EXPECT_EQ(b.getBufferSize(), 6);
  b.setBufferSize(3);
  EXPECT_EQ(b.getSize(), 3);
  b.expand(20);
  EXPECT_EQ(b.getBufferSize(), 256);
  b.toBegin();
  b.reserve(300);
  EXPECT_EQ(b.getBufferSize(), 512);
  b.setBufferSize(0);
  EXPECT_EQ(b.getData(), nullptr);
  EXPECT_THROW(b.expand(INT32_MAX), Bag::Exception);

  int size = -1;
  EXPECT_EQ(Bag().steal(size), nullptr);
  EXPECT_EQ(size, 0);
  Bag t;
  t.truncate();
  t.putData("xy", 2);
  void* p = t.steal(size);
  EXPECT_EQ(size, 2);
  EXPECT_TRUE(t.empty());
  Bag adopt;
  adopt.stealFrom(p, 2);
  EXPECT_EQ(adopt.getBufferSize(), 2);
  EXPECT_EQ(adopt.tell(), 0);
  Bag copy(adopt);
  EXPECT_EQ(copy, adopt);
  copy.to(1);
  Bag assigned;
  assigned = copy;
  EXPECT_EQ(assigned.tell(), 1);
  EXPECT_EQ(assigned.getBufferSize(), 2);
  Bag taken;
  taken.stealFrom(assigned);
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(taken.tell(), 1);
  EXPECT_NE(taken, Bag("xz", 2));
  ChPair whole = taken;
  EXPECT_EQ(whole.std(), "xy");
}

TEST(Bag, InsertAndDeleteSpace) {
  Bag b;
  b.putData("abcdef", 6);
  b.to(4);
  char* gap = static_cast<char*>(b.insSpace(2, 2));
  memcpy(gap, "XY", 2);
  EXPECT_EQ(std::string(b.getData(), 8), "abXYcdef");
  EXPECT_EQ(b.tell(), 6);
  b.delSpace(2, 2);
  EXPECT_EQ(std::string(b.getData(), 6), "abcdef");
  EXPECT_EQ(b.tell(), 4);
  b.to(3);
  b.delSpace(2, 3);  // the cursor was inside the removed bytes
  EXPECT_EQ(b.tell(), 2);
  EXPECT_THROW(b.delSpace(2, 5), Bag::Exception);
  EXPECT_THROW(b.insSpace(9, 1), Bag::Exception);
  EXPECT_EQ(b.insSpace(1, 0), b.getData() + 1);
}

// Mutated byte streams read by every reader from exactly sized heap buffers: readers either
// succeed or throw Bag::Exception; ASan reports any byte touched outside the bag.
TEST(BagFuzz, ReadersNeverReadOutside) {
  Bag seed;
  StringVector list;
  list.append("ab");
  list.append(static_cast<const char*>(nullptr));
  seed << 'a' << 1 << int64_t(2) << "text" << ChPair("xy") << list;
  int s = seed.markBeginOfBlock();
  seed << 5 << "in";
  seed.markEndOfBlock(s);
  seed << Bag("zz", 2);
  const std::vector<uint8_t> base = bytes(seed);

  uint32_t state = 777;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  size_t failures = 0;
  for (size_t iteration = 0; iteration < vt_test::cases(200000); ++iteration) {
    std::vector<uint8_t> data = base;
    for (int m = int(next() % 4); m >= 0; --m) {
      size_t at = next() % data.size();
      switch (next() % 3) {
        case 0:
          data[at] = uint8_t(next());
          break;
        case 1:
          data[at] = uint8_t(0xFF);
          break;
        default:
          data.resize(at);
          break;
      }
      if (data.empty()) data.push_back(0);
    }
    auto* heap = new char[data.size()];
    memcpy(heap, data.data(), data.size());
    Bag b;
    b.stealFrom(heap, int(data.size()));
    int plan = int(next() % 3);
    try {
      if (plan == 0) {
        char c;
        int i;
        long l;
        std::string t;
        ChPair p;
        StringVector v;
        Bag inner;
        b >> c >> i >> l >> t >> p >> v;
        int prev = b.beginBlock();
        b.getLong();
        b.getStringPtr();
        b.endBlock(prev);
        b >> inner;
      } else if (plan == 1) {
        while (true) {
          int prev = b.beginBlock();
          b.passBlock(prev);
        }
      } else {
        while (true) {
          switch (next() % 6) {
            case 0:
              b.getDouble();
              break;
            case 1: {
              ChPair p;
              b >> p;
              break;
            }
            case 2: {
              StringVector v;
              b >> v;
              break;
            }
            case 3: {
              ChArr a;
              b >> a;
              break;
            }
            case 4: {
              CharVector c;
              b >> c;
              break;
            }
            default:
              b.getDataPtrAligned(int(next() % 9), int(next() % 9));
              break;
          }
        }
      }
    } catch (const Bag::Exception&) {
      ++failures;
    }
  }
  EXPECT_GT(failures, 0u);
}
