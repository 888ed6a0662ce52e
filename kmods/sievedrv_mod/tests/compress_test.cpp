// The IPcomp compressors: LZS against hand-coded bit strings and by round trips, raw DEFLATE against Python's zlib
// both ways, and both through instances of the plug-in manager (in place, per processor, short rooms).
#include <vt_test/depth.h>
#include <vt_test/python.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugin/deflate.h"
#include "plugin/lzs.h"
#include "plugin/zpm.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
using Bytes = std::vector<uint8_t>;

namespace {

// Bits written most significant first, padded with zeros to a byte.
Bytes bits(const std::string& text) {
  // Characters other than 0 and 1 are skipped, so the spaces in the streams only group tokens. The
  // nine bits "110000000" become the bytes 0xC0 0x00: after the first byte one bit is left, and
  // the last shift moves it to the top of its byte.
  Bytes out;
  int n = 0;
  uint8_t cur = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    cur = uint8_t(cur << 1 | (c == '1'));
    if (++n == 8) {
      out.push_back(cur);
      n = 0;
      cur = 0;
    }
  }
  if (n) out.push_back(uint8_t(cur << (8 - n)));
  return out;
}

// Holds one compressor and one decompressor state, zeroed once in the constructor and reused by
// later calls. A test that keeps one instance therefore also checks that nothing of an earlier
// packet leaks into the next.
struct Lzs {
  std::unique_ptr<sm::lzs_compressor> c = std::make_unique<sm::lzs_compressor>();
  std::unique_ptr<sm::lzs_decompressor> d = std::make_unique<sm::lzs_decompressor>();
  Lzs() {
    std::memset(c.get(), 0, sizeof *c);
    std::memset(d.get(), 0, sizeof *d);
  }
  int32_t compress(const Bytes& in, Bytes& out, uint32_t room) {
    // The length word goes in as the room and comes back as the size of the result. The 0xEE fill
    // makes a byte that was counted but not written show up in a comparison.
    out.assign(room, 0xEE);
    uint32_t len = room;
    const int32_t st = sm::lzs_compress(c.get(), in.data(), uint32_t(in.size()), out.data(), &len);
    // Only status 1 leaves bytes in the output; after another status it is empty, whatever the
    // call wrote.
    out.resize(st == 1 ? len : 0);
    return st;
  }
  int32_t decompress(const Bytes& in, Bytes& out, uint32_t room, uint32_t* len_out = nullptr) {
    out.assign(room, 0xEE);
    uint32_t len = room;
    const int32_t st = sm::lzs_decompress(d.get(), in.data(), uint32_t(in.size()), out.data(), &len);
    // Copied out before the status is looked at, because the output vector is emptied on failure
    // and could not tell the length the decompressor reported.
    if (len_out) *len_out = len;
    out.resize(st == 1 ? len : 0);
    return st;
  }
};

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A literal is a 0 bit and eight data bits; a match is 1, then 1 and a 7-bit offset or 0 and an
// 11-bit one, then the length; a 7-bit offset of zero ends the stream. "ABAB" is two literals (18
// bits), offset 2 with length code 00 for two bytes (11 bits) and the end marker (9 bits): 38
// bits, padded to 5 bytes.
TEST(Lzs, EncodesTheStandardTokens) {
  struct Case {
    const char* name;
    Bytes input;
    std::string stream;
  } cases[] = {
      {"empty", {}, "110000000"},
      {"one byte", {0x41}, "0 01000001 110000000"},
      {"match of two", text("ABAB"), "0 01000001 0 01000010 1 1 0000010 00 110000000"},
      {"length 3", text("ABCABC"), "0 01000001 0 01000010 0 01000011 1 1 0000011 01 110000000"},
      // "aaaaaaaaa": a literal, then a match limited by its distance 1 (length 2: the pair), grows two by two.
      {"run", Bytes(9, 'a'), "0 01100001 0 01100001 1 1 0000010 00 1 1 0000100 10 0 01100001 110000000"},
  };
  for (const Case& c : cases) {
    Lzs z;
    Bytes out;
    ASSERT_EQ(z.compress(c.input, out, 64), 1) << c.name;
    EXPECT_EQ(out, bits(c.stream)) << c.name;
    Bytes back;
    ASSERT_EQ(z.decompress(out, back, 64), 1) << c.name;
    EXPECT_EQ(back, c.input) << c.name;
  }
}

TEST(Lzs, DecodesLongLengthsAndFarOffsets) {
  // 200 bytes of a 150-byte pattern's repeat: an 11-bit offset, then lengths past 8 in 4-bit groups.
  Bytes pattern(150);
  // Multiplying by an odd number gives 150 different byte values, so the pattern holds no repeat
  // within itself and has to be coded as literals.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 3);
  std::string stream;
  for (uint8_t b : pattern) {
    stream += "0";
    for (int k = 7; k >= 0; --k) stream += (b >> k & 1) ? '1' : '0';
  }
  // Offset 150 (11 bits), length 50 = 8 + 15 + 15 + 12.
  stream += "1 0 00010010110 1111 1111 1111 1100 110000000";
  Lzs z;
  // Offset 150 does not fit in 7 bits, hence the 11-bit form.
  Bytes back;
  ASSERT_EQ(z.decompress(bits(stream), back, 400), 1);
  Bytes want = pattern;
  want.insert(want.end(), pattern.begin(), pattern.begin() + 50);
  EXPECT_EQ(back, want);
  // The compressor codes the same input back to the same length.
  Bytes out;
  ASSERT_EQ(z.compress(want, out, 400), 1);
  // 150 literals of 9 bits, a match of 29 bits and the 9-bit end marker make 1388 bits, which is
  // 174 bytes. Equal sizes show that the compressor found the 50-byte repeat as one long match.
  EXPECT_EQ(out.size(), bits(stream).size());
}

TEST(Lzs, RunsGrowByTheirDistance) {
  Lzs z;
  const Bytes input(300, 0x5A);
  Bytes out;
  ASSERT_EQ(z.compress(input, out, 400), 1);
  // As literals alone, 300 bytes would take more than 330. The small bound holds only if matches
  // lengthen as the distance they may reach back grows.
  EXPECT_LT(out.size(), 30u);
  Bytes back;
  ASSERT_EQ(z.decompress(out, back, 400), 1);
  EXPECT_EQ(back, input);
}

TEST(Lzs, RoomAndBadStreams) {
  Lzs z;
  Bytes input;
  // The values repeat after 185 bytes (37 times 5), so the 500 bytes contain matches as well as
  // literals.
  for (int i = 0; i < 500; ++i) input.push_back(uint8_t(i % 37 * (i % 5)));
  Bytes out;
  ASSERT_EQ(z.compress(input, out, 2000), 1);
  const uint32_t size = uint32_t(out.size());
  Bytes again;
  EXPECT_EQ(z.compress(input, again, size), 7);  // the room must exceed the result
  EXPECT_EQ(z.compress(input, again, size + 1), 1);
  EXPECT_EQ(again, out);

  // Decompression into a short room counts what it needs.
  Bytes back;
  uint32_t need = 0;
  // Status 7 means too little room. The decompressor keeps counting past the 100 bytes it was
  // given, so the length comes back as the full 500.
  EXPECT_EQ(z.decompress(out, back, 100, &need), 7);
  EXPECT_EQ(need, input.size());
  // Without the end marker: what whole tokens gave before the input ran out.
  Bytes cut = bits("0 01000001 0 01000010 1 1 0000010 00");
  ASSERT_EQ(z.decompress(cut, back, 64), 1);
  EXPECT_EQ(back, text("ABAB"));
  cut = bits("0 01000001 0 0100");
  // After the first literal seven bits remain, padding included, but a literal needs nine: the
  // partial token is discarded and the call still succeeds.
  ASSERT_EQ(z.decompress(cut, back, 64), 1);
  EXPECT_EQ(back, text("A"));
  // An offset before the packet's first byte, an 11-bit offset 0, a length past 16 bits.
  EXPECT_EQ(z.decompress(bits("0 01000001 1 1 0000010 00 110000000"), back, 64), 10);
  EXPECT_EQ(z.decompress(bits("0 01000001 1 0 00000000000 00 110000000"), back, 64), 10);
  // The first 1111 stands for 8 and each later one adds 15: 8 + 4370 * 15 = 65558, more than 16
  // bits hold. This has to be refused as a bad stream (10), not reported as short room (7),
  // although the room is only 64.
  std::string huge = "0 01000001 1 1 0000001 1111";
  for (int i = 0; i < 4370; ++i) huge += " 1111";
  huge += " 0000 110000000";
  uint32_t len = 0;
  EXPECT_EQ(z.decompress(bits(huge), back, 64, &len), 10);
  EXPECT_EQ(len, 0u);
}

TEST(Lzs, RandomRoundTrips) {
  std::mt19937 rng(77);
  Lzs z;
  const size_t n = vt_test::cases(3000, 50);
  for (size_t i = 0; i < n; ++i) {
    Bytes input(rng() % 1600);
    // A small alphabet gives many chance matches, a large one mostly literals; an alphabet of 1
    // gives all zeros.
    const uint32_t alphabet = 1 + rng() % 256;
    for (size_t k = 0; k < input.size(); ++k) {
      // From the fifth index on, the divisor k - 1 is at least 4, so the remainder is defined and
      // the source index stays inside the bytes already written.
      if (k > 4 && rng() % 3 == 0) {
        input[k] = input[k - 1 - rng() % std::min<size_t>(k - 1, 2100)];
      } else {
        input[k] = uint8_t(rng() % alphabet);
      }
    }
    Bytes out;
    // The worst case is literals only, 9 bits a byte, plus the end marker, and the room must
    // exceed the result. For 7 bytes that is 72 bits, or 9 bytes, against a room of 7 + 4 = 11.
    const uint32_t room = uint32_t(input.size() * 9 / 8 + 4);
    ASSERT_EQ(z.compress(input, out, room), 1) << i;
    Bytes back;
    // Unlike the compressor, the decompressor needs no spare byte: a room of exactly the original
    // size is enough.
    ASSERT_EQ(z.decompress(out, back, uint32_t(input.size())), 1) << i;
    ASSERT_EQ(back, input) << i;
  }
}

// Python's zlib on raw streams (wbits -15): "c" compresses, "d" decompresses the file.
bool python_zlib(char mode, const Bytes& in, Bytes& out) {
  const std::string py = vt_test::python();
  if (py.empty()) return false;
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps parallel test processes apart, but calls within one process share the
  // same two file names and must run one after another.
  const std::string base = (dir / ("vt_deflate_" + std::to_string(getpid()))).string();
  {
    // The inner block closes the stream, which flushes the input file before Python opens it.
    std::ofstream f(base + ".in", std::ios::binary);
    f.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
  }
  const std::string script =
      mode == 'c' ? "import zlib,sys;c=zlib.compressobj(6,zlib.DEFLATED,-15);d=open(sys.argv[1],'rb').read();"
                    "open(sys.argv[2],'wb').write(c.compress(d)+c.flush())"
                  : "import zlib,sys;open(sys.argv[2],'wb').write(zlib.decompress(open(sys.argv[1],'rb').read(),-15))";
  // The script is passed to the shell in double quotes, so it may use only single quotes itself.
  const std::string cmd = py + " -c \"" + script + "\" " + base + ".in " + base + ".out";
  const int rc = std::system(cmd.c_str());
  std::ifstream f(base + ".out", std::ios::binary);
  out.assign(std::istreambuf_iterator<char>(f), {});
  std::filesystem::remove(base + ".in");
  std::filesystem::remove(base + ".out");
  return rc == 0;
}

TEST(Deflate, RoundTripsWithPythonZlib) {
  if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
  std::mt19937 rng(5);
  // Both states start zeroed, serve all the rounds and are released once at the end.
  sm::deflate_state comp{}, decomp{};
  const size_t n = vt_test::cases(60, 6);
  for (size_t i = 0; i < n; ++i) {
    Bytes input(1 + rng() % 1500);
    // About half of the bytes after the first nine repeat the one 8 positions back and the rest
    // take one of 16 values, so the data compresses but is not trivial.
    for (size_t k = 0; k < input.size(); ++k) input[k] = uint8_t(k > 8 && rng() % 2 ? input[k - 8] : rng() % 16);
    Bytes ours(input.size() + 64);
    uint32_t len = uint32_t(ours.size());
    ASSERT_EQ(sm::deflate_compress(&comp, input.data(), uint32_t(input.size()), ours.data(), &len), 1);
    ours.resize(len);
    Bytes back;
    ASSERT_TRUE(python_zlib('d', ours, back)) << i;
    ASSERT_EQ(back, input) << i;

    Bytes theirs;
    ASSERT_TRUE(python_zlib('c', input, theirs)) << i;
    // The room is exactly the original size, which has to suffice for a stream that Python
    // compressed.
    Bytes mine(input.size());
    len = uint32_t(mine.size());
    ASSERT_EQ(sm::deflate_decompress(&decomp, theirs.data(), uint32_t(theirs.size()), mine.data(), &len), 1) << i;
    mine.resize(len);
    ASSERT_EQ(mine, input) << i;
  }
  sm::deflate_release(&comp);
  sm::deflate_release(&decomp);
}

TEST(Deflate, RoomAndBadStreams) {
  sm::deflate_state comp{}, decomp{};
  std::mt19937 rng(9);
  Bytes noise(1000);
  for (auto& b : noise) b = uint8_t(rng());
  // Incompressible input in a smaller room fills it exactly: the caller sends the packet uncompressed.
  Bytes out(996);
  uint32_t len = uint32_t(out.size());
  // Status 1 alone does not mean that the data fitted: a result as long as the room has to be
  // treated as not compressed. Only a room of zero gives 7 here.
  EXPECT_EQ(sm::deflate_compress(&comp, noise.data(), uint32_t(noise.size()), out.data(), &len), 1);
  EXPECT_EQ(len, 996u);
  len = 0;
  EXPECT_EQ(sm::deflate_compress(&comp, noise.data(), uint32_t(noise.size()), out.data(), &len), 7);

  const Bytes zeros(4000, 0);
  Bytes packed(200);
  len = uint32_t(packed.size());
  ASSERT_EQ(sm::deflate_compress(&comp, zeros.data(), uint32_t(zeros.size()), packed.data(), &len), 1);
  packed.resize(len);
  Bytes back(1000);
  len = 1000;
  EXPECT_EQ(sm::deflate_decompress(&decomp, packed.data(), uint32_t(packed.size()), back.data(), &len), 7);
  // The length reported is twice the room offered, not the 4000 bytes needed, so it differs from
  // the exact count LZS gives.
  EXPECT_EQ(len, 2000u);
  // In 0x07 the low bit marks the last block and the next two bits give type 3, which is reserved.
  // The stored block states length 5, whose complement should be 0xFFFA but is 0.
  struct Bad {
    const char* name;
    Bytes stream;
  } bad[] = {{"truncated", Bytes(packed.begin(), packed.begin() + 3)},
             {"empty", {}},
             {"reserved block type", {0x07, 0x00}},
             {"stored length mismatch", {0x01, 0x05, 0x00, 0x00, 0x00}}};
  for (const Bad& b : bad) {
    // Set again for every stream, since the failed call before it left zero here.
    len = 1000;
    EXPECT_EQ(sm::deflate_decompress(&decomp, b.stream.data(), uint32_t(b.stream.size()), back.data(), &len), 10)
        << b.name;
    EXPECT_EQ(len, 0u) << b.name;
  }
  sm::deflate_release(&comp);
  sm::deflate_release(&decomp);
}

// An open request for a built-in algorithm.
Bytes open_request(uint32_t type, uint32_t open_flags, const Bytes& params, uint32_t alg_flags = 0) {
  // The record starts as zeros, which also terminates the name copied without its final null. The
  // parameter bytes follow the fixed part, and their count is stored in 16 bits.
  Bytes r(sm::kZpOpenMinRecord + params.size(), 0);
  std::memcpy(r.data(), &type, 4);
  std::memcpy(r.data() + 56, "builtin", 7);
  std::memcpy(r.data() + 152, &alg_flags, 4);
  std::memcpy(r.data() + sm::kZpOpenFlagsAt, &open_flags, 4);
  const uint16_t k = uint16_t(params.size());
  std::memcpy(r.data() + sm::kZpOpenParamLenAt, &k, 2);
  if (!params.empty()) std::memcpy(r.data() + sm::kZpOpenMinRecord, params.data(), params.size());
  return r;
}

TEST(Compressors, InstancesPerProcessorAndInPlace) {
  for (uint32_t type : {sm::kAlgLzs, sm::kAlgDeflate}) {
    SCOPED_TRACE(type);
    // Bit 8 asks for one state per processor, and the single parameter byte is what lets the
    // request keep it.
    const Bytes req = open_request(type, 8, {1});
    uint32_t flags = 0;
    uint64_t comp_ctx = 0, decomp_ctx = 0;
    ASSERT_EQ(sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &comp_ctx),
              1);
    EXPECT_EQ(flags & 8, 8u);
    auto* comp = sm::zpm_take(sm::test::engine().plugins, comp_ctx);
    ASSERT_NE(comp, nullptr);
    EXPECT_EQ(comp->state_count, std::min<uint32_t>(kapi::active_processors(), 256));
    // Without parameter bytes: one state, and the multicore bit goes.
    const Bytes single = open_request(type, 8, {});
    ASSERT_EQ(sm::zpm_open(sm::test::engine().plugins, single.data(), single.size(), uint32_t(single.size()), &flags,
                           &decomp_ctx),
              1);
    // The same variable still held the bit from the first open, so this also shows that the open
    // writes the flags back.
    EXPECT_EQ(flags & 8, 0u);
    auto* decomp = sm::zpm_take(sm::test::engine().plugins, decomp_ctx);
    ASSERT_NE(decomp, nullptr);
    EXPECT_EQ(decomp->state_count, 1u);

    Bytes input;
    // The 15-character text shifts by one value every 200 bytes, so the input is repetitive
    // without being one plain repeat.
    for (int i = 0; i < 1400; ++i) input.push_back(uint8_t("IPcomp payload "[i % 15] + i / 200));
    // Every state of the first instance compresses once. The second instance has a single state
    // but is given the same processor numbers and must accept them all.
    for (uint32_t cpu = 0; cpu < comp->state_count; ++cpu) {
      Bytes buf(1400);
      uint32_t len = uint32_t(buf.size());
      ASSERT_EQ(sm::zpm_forward(comp, input.data(), 1400, buf.data(), &len, &cpu), 1);
      buf.resize(len);
      // In place: the output overlaps the input.
      Bytes inplace(2000);
      // The compressed bytes sit at the start of the buffer that receives 1400 bytes of output, so
      // writing directly would overwrite input not yet read.
      std::memcpy(inplace.data(), buf.data(), buf.size());
      uint32_t out_len = 2000;
      ASSERT_EQ(sm::zpm_backward(decomp, inplace.data(), uint32_t(buf.size()), inplace.data(), &out_len, &cpu), 1);
      ASSERT_EQ(out_len, 1400u);
      EXPECT_TRUE(std::equal(input.begin(), input.end(), inplace.begin()));
    }
    // One past the last state. With 256 states there is no eight-bit processor number left to be
    // out of range, so that check is skipped.
    const uint32_t bad_cpu = comp->state_count;
    Bytes buf(1400);
    uint32_t len = 1400;
    if (bad_cpu < 256) {
      EXPECT_EQ(sm::zpm_forward(comp, input.data(), 1400, buf.data(), &len, &bad_cpu), 10);
    }
    EXPECT_EQ(sm::zpm_forward(comp, nullptr, 1400, buf.data(), &len, &bad_cpu), 10);
    // Once taken, an instance can no longer be closed by its handle; only the close for taken
    // instances frees it, and the handle stays refused afterwards.
    EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, comp_ctx), 5);  // taken by its SA
    EXPECT_EQ(sm::zpm_close_taken(comp), 1);
    EXPECT_EQ(sm::zpm_close_taken(decomp), 1);
    EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, decomp_ctx), 5);
  }
  // Counts over the whole shared engine, so an instance left open by either algorithm would show
  // here.
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

}  // namespace
