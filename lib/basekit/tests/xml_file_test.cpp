#include "xml_test_support.h"

#include <basekit/xmldocument.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

using xmltest::element;
using xmltest::fileText;
using xmltest::picture;
using xmltest::writeFile;

class XmlFile : public xmltest::TempFolderTest {
protected:
  // Every entry of the folder, to see that no temporary file is left behind.
  std::string listing() const {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names += entry.path().filename().string() + " ";
    return names;
  }
};

TEST_F(XmlFile, LoadMissingFileWarns) {
  XMLDocument doc("cfg");
  const std::string file = path("missing.xml");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(doc.Load(file.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: Can`t open cfg file [" + file + "] for reading\n");
  EXPECT_FALSE(doc.Load(nullptr));

  // A folder opens but cannot be read: a parse error, not a crash.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(doc.Load(folder.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 13), "PARSE ERROR: ");
}

TEST_F(XmlFile, LoadMalformedFileEmptiesTheDocument) {
  const std::string file = path("bad.xml");
  writeFile(file, "<cfg k='v'><ok/>x<b/></cfg>");
  XMLDocument doc("cfg");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(doc.Load(file.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PARSE ERROR: [" + file + "] : '<' expected at begining of tag\n");
  EXPECT_EQ(picture(doc), "<cfg></cfg>\n");
}

TEST_F(XmlFile, LoadKeepsLineEndBytes) {
  const std::string file = path("crlf.xml");
  writeFile(file, "<?xml version=\"1.0\"?>\r\n<cfg>\r\n\t<v>a\r\nb</v>\r\n</cfg>\r\n");
  XMLDocument doc("cfg");
  ASSERT_TRUE(doc.Load(file.c_str()));
  ASSERT_EQ(doc.GetElementsCount(), 1u);
  EXPECT_EQ(doc.GetElement(0)->GetBody(), "a\r\nb");
}

TEST_F(XmlFile, SaveWritesLevelOneAndLoadsBack) {
  XMLDocument doc("cfg");
  doc.PutAttr("v", "1");
  doc.AddElement(element("item", "a < b"));
  const std::string file = path("cfg.xml");
  ASSERT_TRUE(XMLDocumentTestAccess::Save(doc, file));
  EXPECT_EQ(fileText(file), "<cfg v=\"1\">\n\t<item>a &lt; b</item>\n</cfg>\n");
  EXPECT_EQ(listing(), "cfg.xml ");
  if (xmltest::haveProgram("xmllint")) {
    EXPECT_EQ(xmltest::run("xmllint --noout '" + file + "' 2>&1"), 0);
  }

  XMLDocument loaded("cfg");
  ASSERT_TRUE(loaded.Load(file.c_str()));
  EXPECT_EQ(picture(loaded), picture(doc));
}

TEST_F(XmlFile, SaveAndLoadWithHashProtection) {
  XMLDocument doc("cfg");
  XMLDocumentTestAccess::SetHashProtected(doc, true);
  doc.AddElement(element("item", "value"));
  const std::string file = path("cfg.xml");
  ASSERT_TRUE(XMLDocumentTestAccess::Save(doc, file));

  XMLDocument loaded("cfg");
  XMLDocumentTestAccess::SetHashProtected(loaded, true);
  ASSERT_TRUE(loaded.Load(file.c_str()));
  EXPECT_EQ(picture(loaded), "<cfg>\n<item>value</item>\n</cfg>\n");

  std::string text = fileText(file);
  text.replace(text.find("value"), 5, "VALUE");
  writeFile(file, text);
  XMLDocument edited("cfg");
  XMLDocumentTestAccess::SetHashProtected(edited, true);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(edited.Load(file.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PARSE ERROR: [" + file + "] : invalid hash\n");
}

TEST_F(XmlFile, SaveReplacesAndKeepsMode) {
  const std::string file = path("cfg.xml");
  writeFile(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  XMLDocument doc("cfg");
  ASSERT_TRUE(XMLDocumentTestAccess::Save(doc, file));
  EXPECT_EQ(fileText(file), "<cfg></cfg>\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(), "cfg.xml ");
}

TEST_F(XmlFile, SaveIntoMissingFolderFails) {
  XMLDocument doc("cfg");
  const std::string file = path("no/such/cfg.xml");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(XMLDocumentTestAccess::Save(doc, file));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Can`t open cfg file [" + file + "] for writing\n");
}

TEST_F(XmlFile, FailedWriteKeepsTheOldFile) {
  const std::string file = path("cfg.xml");
  writeFile(file, "<old/>");
  XMLDocument doc("cfg");
  doc.SetBody(std::string(4096, 'x'));

  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStderr();
  const bool saved_ok = XMLDocumentTestAccess::Save(doc, file);
  const std::string diagnostic = testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(saved_ok);
  EXPECT_EQ(diagnostic, "ERROR: Can`t write cfg file [" + file + "]: File too large\n");
  EXPECT_EQ(fileText(file), "<old/>");
  EXPECT_EQ(listing(), "cfg.xml ");
}
