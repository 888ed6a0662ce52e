// The log text converter against iconv: Cyrillic samples in CP1251, CP866 and KOI8-R read as iconv converts them,
// also while another thread keeps changing the code page; UTF-8 and unconvertible bytes are shown as read.
#include "../logview/log_text_codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kSample = "Сеанс IKE установлен: ключи обновлены, ошибок нет";

// The sample in one code page, made and read back by iconv.
std::string iconv_run(const std::string& from, const std::string& to, const std::string& text) {
  // A file of its own: the tests of this program run side by side as processes of their own.
  std::string in = testing::TempDir() + "logview_codec_XXXXXX";
  const int fd = mkstemp(in.data());
  if (fd < 0) return std::string();
  const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  std::string out;
  if (written) {
    const std::string command = "iconv -f " + from + " -t " + to + " " + in;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
      pclose(p);
    }
  }
  unlink(in.c_str());
  return out;
}

struct Page {
  int number;
  const char* iconvName;
};
constexpr Page kPages[] = {{1251, "CP1251"}, {866, "CP866"}, {20866, "KOI8-R"}};

}  // namespace

TEST(LogTextCodec, CodePagesReadAsIconvConverts) {
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.iconvName);
    const std::string encoded = iconv_run("UTF-8", page.iconvName, kSample);
    ASSERT_FALSE(encoded.empty());
    ASSERT_NE(encoded, kSample);
    const std::string expected = iconv_run(page.iconvName, "UTF-8", encoded);
    LogTextCodec codec;
    EXPECT_EQ(codec.codePage(), LogTextCodec::kUtf8);
    codec.setCodePage(page.number);
    EXPECT_EQ(codec.toQString(encoded.c_str(), int(encoded.size()) + 1).toStdString(), expected);
    // Back to UTF-8: bytes are taken as they are.
    codec.setCodePage(LogTextCodec::kUtf8);
    EXPECT_EQ(codec.toQString(kSample.c_str(), int(kSample.size()) + 1).toStdString(), kSample);
  }
}

TEST(LogTextCodec, UnconvertibleTextShownAsRead) {
  LogTextCodec codec;
  codec.setCodePage(999999);  // no such page: the converter reports nothing
  EXPECT_EQ(codec.toQString("plain text", 11), QStringLiteral("plain text"));
  codec.setCodePage(999999);
  EXPECT_EQ(codec.codePage(), 999999);
  EXPECT_TRUE(codec.toQString(nullptr, 5).isEmpty());
  EXPECT_EQ(codec.toQString("cut\0after", 9), QStringLiteral("cut"));
}

// Samples in each of the three code pages are read while another thread keeps switching among them: every reading
// is what iconv makes of the sample from one of the pages, never a mix.
TEST(LogTextCodec, PageChangesFromAnotherThread) {
  struct Sample {
    std::string bytes;
    std::vector<QString> readings;  // iconv's reading of the bytes from each page
  };
  std::vector<Sample> samples;
  for (const Page& page : kPages) {
    Sample sample;
    sample.bytes = iconv_run("UTF-8", page.iconvName, kSample);
    ASSERT_FALSE(sample.bytes.empty()) << page.iconvName;
    for (const Page& from : kPages)
      sample.readings.push_back(QString::fromStdString(iconv_run(from.iconvName, "UTF-8", sample.bytes)));
    samples.push_back(sample);
  }
  LogTextCodec codec;
  codec.setCodePage(kPages[0].number);
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread changer([&] {
    for (int i = 0; !stop; ++i, ++changes) {
      codec.setCodePage(kPages[i % 3].number);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  int odd = 0;
  for (int i = 0; i < 1000; ++i) {
    for (size_t s = 0; s < samples.size(); ++s) {
      const std::string& bytes = samples[s].bytes;
      const QString text = codec.toQString(bytes.c_str(), int(bytes.size()) + 1);
      const auto& readings = samples[s].readings;
      if (std::find(readings.begin(), readings.end(), text) == readings.end()) ++odd;
    }
  }
  stop = true;
  changer.join();
  EXPECT_EQ(odd, 0);
  EXPECT_GT(changes.load(), 0);
  // Once the changes stop, each sample reads exactly as iconv converts it from its own page.
  for (size_t s = 0; s < samples.size(); ++s) {
    codec.setCodePage(kPages[s].number);
    const std::string& bytes = samples[s].bytes;
    EXPECT_EQ(codec.toQString(bytes.c_str(), int(bytes.size()) + 1), samples[s].readings[s]) << kPages[s].iconvName;
  }
}
