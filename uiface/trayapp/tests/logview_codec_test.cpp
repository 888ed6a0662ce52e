// The log text converter against iconv: Cyrillic samples in CP1251, CP866 and KOI8-R read as iconv converts them,
// also while another thread keeps changing the code page; UTF-8 and unconvertible bytes are shown as read.
#include "../logview/log_text_codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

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

TEST(LogTextCodec, PageChangesFromAnotherThread) {
  const std::string cp1251 = iconv_run("UTF-8", "CP1251", kSample);
  ASSERT_FALSE(cp1251.empty());
  const QString asCp1251 = QString::fromStdString(iconv_run("CP1251", "UTF-8", cp1251));
  const QString asKoi8 = QString::fromStdString(iconv_run("KOI8-R", "UTF-8", cp1251));
  ASSERT_NE(asCp1251, asKoi8);
  LogTextCodec codec;
  codec.setCodePage(1251);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop; ++i) codec.setCodePage(i % 2 ? 1251 : 20866);
  });
  int odd = 0;
  for (int i = 0; i < 20000; ++i) {
    const QString text = codec.toQString(cp1251.c_str(), int(cp1251.size()) + 1);
    if (text != asCp1251 && text != asKoi8) ++odd;
  }
  stop = true;
  changer.join();
  EXPECT_EQ(odd, 0);
}
